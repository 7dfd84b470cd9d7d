#include <cstring>

#include "card/card_access.h"
#include "card/layout.h"
#include "crypto/checksum.h"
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
