#include <cstring>

#include "card/card_access.h"
#include "card/card_format.h"
#include "link/transfers.h"

namespace tq {
namespace {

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
    // A frame carries no block number: a late answer to one header read can
    // be taken for the other, and the card's header would be overwritten
    // with garbage. For the card whose header was proven at read time, read
    // the halves once more before giving up, and never write a header that
    // no longer proves it.
    if (image.ProvenSerial != 0 && image.ProvenSerial == image.CardSerial &&
        !StoredHeaderProves(context.HeaderCipher, headerLow, headerHigh, image.CardSerial)) {
        if (ReadHeaderHalf(trailer::HeaderLow, headerLow) != reader_result::Success ||
            ReadHeaderHalf(trailer::HeaderHigh, headerHigh) != reader_result::Success ||
            !StoredHeaderProves(context.HeaderCipher, headerLow, headerHigh, image.CardSerial)) {
            return MapReaderResult(context, reader_result::TransferFailed);
        }
    }

    std::uint8_t letter = 0;
    if (!LetterForCode(image.CardType, kTypeForWriteCard, &letter)) {
        return SetStatus(context, Message::CardDataError);
    }
    EncodeCard(image, letter, headerLow, headerHigh, cardBlocks);

    result = BoundReader == nullptr ? reader_result::NoLink : WriteWholeCard(cardBlocks);
    if (result != reader_result::Success) {
        return MapReaderResult(context, result);
    }
    ClearCardFields(image);
    return MapReaderResult(context, reader_result::Success);
}

}  // namespace tq
