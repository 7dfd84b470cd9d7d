#include <cstring>

#include "card/card_access.h"
#include "card/layout.h"
#include "crypto/checksum.h"
#include "crypto/ksyscipher.h"
#include "link/transfers.h"

namespace tq {
namespace {

std::uint8_t* Trailer(std::uint8_t* cardBlocks, int sector) {
    return cardBlocks + kBlockBytes * (4 * sector + 3);
}

// Reads a header trailer and keeps its key B; the header is carried over
// from the card in front of the reader, never rebuilt.
ReaderResult ReadHeaderHalf(int block, std::uint8_t* keyB) {
    std::uint8_t buffer[kFrameBufferSize] = {};
    buffer[0] = static_cast<std::uint8_t>(block);
    const ReaderResult result = ReadBlockRetried(buffer);
    if (result == reader_result::Success) {
        std::memcpy(keyB, buffer + kTrailerKeyB, 6);
    }
    return result;
}

// True when the two stored header halves decrypt to a header that accepts
// the serial.
bool HeaderProves(ReaderContext& context, const std::uint8_t* low, const std::uint8_t* high,
                  std::uint32_t serial) {
    std::uint8_t header[kHeaderBytes];
    std::memcpy(header, low, 6);
    std::memcpy(header + 6, high, 6);
    return context.HeaderCipher != nullptr &&
           context.HeaderCipher->DecodeBytes(header, header, kHeaderBytes) != 0 &&
           HeaderAccepts(header, serial);
}

}  // namespace

std::int16_t WriteCard(ReaderContext& context) {
    CardImage& image = context.Image;
    std::uint8_t cardBlocks[kCardImageBufferBytes] = {};
    if (context.PortOpen == 0) {
        const std::int16_t status = EnsureOpen(context);
        if (status != 0) {
            return status;
        }
    }

    std::uint8_t serialBuffer[kFrameBufferSize] = {};
    ReaderResult result = ReadSerialRetried(serialBuffer);
    if (result != reader_result::Success) {
        return MapReaderResult(context, result);
    }
    // Bound to the present card from here on, also when a later step fails.
    image.CardSerial = LoadU32(serialBuffer);
    if (image.CardSerial == 0 || image.DataLength == 0) {
        return SetStatus(context, Message::NoData);
    }

    std::uint8_t headerLow[6];
    std::uint8_t headerHigh[6];
    result = ReadHeaderHalf(trailer::HeaderLow, headerLow);
    if (result != reader_result::Success) {
        return MapReaderResult(context, result);
    }
    result = ReadHeaderHalf(trailer::HeaderHigh, headerHigh);
    if (result != reader_result::Success) {
        return MapReaderResult(context, result);
    }
    // A frame carries no block number: a late answer to one header read can
    // be taken for the other, and the card's header would be overwritten
    // with garbage. For the card whose header was proven at read time, read
    // the halves once more before giving up, and never write a header that
    // no longer proves it.
    if (image.ProvenSerial != 0 && image.ProvenSerial == image.CardSerial &&
        !HeaderProves(context, headerLow, headerHigh, image.CardSerial)) {
        if (ReadHeaderHalf(trailer::HeaderLow, headerLow) != reader_result::Success ||
            ReadHeaderHalf(trailer::HeaderHigh, headerHigh) != reader_result::Success ||
            !HeaderProves(context, headerLow, headerHigh, image.CardSerial)) {
            return MapReaderResult(context, reader_result::TransferFailed);
        }
    }

    std::memset(cardBlocks, 0xFF, kBlockBytes);  // block 0 is never sent
    CopyAreaToDataBlocks(image.DataArea, image.DataLength, cardBlocks);

    std::uint8_t letter = 0;
    if (!LetterForCode(image.CardType, kTypeForWriteCard, &letter)) {
        return SetStatus(context, Message::CardDataError);
    }

    for (int sector = 0; sector < 16; ++sector) {
        std::uint8_t* t = Trailer(cardBlocks, sector);
        FillTrailerPrefix(t);
        std::memset(t + kTrailerKeyB, 0xFF, 6);
    }
    std::memcpy(Trailer(cardBlocks, 0) + kTrailerKeyB, headerLow, 6);
    std::memcpy(Trailer(cardBlocks, 1) + kTrailerKeyB, headerHigh, 6);

    std::uint8_t* lengthAndCheck = Trailer(cardBlocks, 2) + kTrailerKeyB;
    std::uint8_t serialBytes[4];
    StoreU32(serialBytes, image.CardSerial);
    StoreU16(lengthAndCheck, image.DataLength);
    StoreU32(lengthAndCheck + 2, CardChecksum(serialBytes, 4));

    std::memcpy(Trailer(cardBlocks, 3) + kTrailerKeyB, image.PublishOperator, 6);
    std::memcpy(Trailer(cardBlocks, 4) + kTrailerKeyB, image.PublishOperator + 6, 6);

    std::uint8_t* typeTrailer = Trailer(cardBlocks, 5);
    std::memcpy(typeTrailer + kTrailerKeyB, image.Password, 6);
    typeTrailer[kTrailerGeneralByte] = letter;
    std::uint8_t* passwordHigh = Trailer(cardBlocks, 6) + kTrailerKeyB;
    std::memcpy(passwordHigh, image.Password + 6, 5);
    passwordHigh[5] = 0;

    result = BoundReader == nullptr ? reader_result::NoLink : WriteWholeCard(cardBlocks);
    if (result != reader_result::Success) {
        return MapReaderResult(context, result);
    }
    ClearCardFields(image);
    return MapReaderResult(context, reader_result::Success);
}

}  // namespace tq
