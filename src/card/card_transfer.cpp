#include "card/card_transfer.h"

#include <cstdio>
#include <cstring>

#include "card/card_format.h"
#include "config/constants.h"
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

// A block-write request for a trailer: block number, then the 16 bytes.
void PrepareTrailerWrite(std::uint8_t* request, int block, std::uint8_t generalByte,
                         const std::uint8_t* keyB) {
    std::memset(request, 0, kFrameBufferSize);
    request[0] = static_cast<std::uint8_t>(block);
    std::uint8_t* t = request + 1;
    FillTrailerPrefix(t);
    t[kTrailerGeneralByte] = generalByte;
    std::memcpy(t + kTrailerKeyB, keyB, 6);
}

CardResult FromReader(ReaderResult result) {
    return CardResult{result, CardRefusal::None};
}

}  // namespace

ReaderResult ReadCardImage(CardImage& image, KSYSCIPHER* headerCipher) {
    std::uint8_t cardBlocks[kCardImageBufferBytes];
    const ReaderResult result =
        BoundReader == nullptr ? reader_result::NoLink : ReadWholeCard(cardBlocks);
    if (result != reader_result::Success) {
        return result;
    }
    const CardFields fields = DecodeCardFields(cardBlocks, headerCipher);
    const ReadVerdict verdict = JudgeCardRead(fields);
    LoadCardImage(cardBlocks, fields, verdict, image);
    // Every refusal looks to the host like a failed transfer.
    return ReadAccepts(verdict) ? reader_result::Success : reader_result::TransferFailed;
}

CardResult WriteCardImage(CardImage& image, KSYSCIPHER* headerCipher) {
    std::uint8_t serialBuffer[kFrameBufferSize] = {};
    ReaderResult result = ReadSerialRetried(serialBuffer);
    if (result != reader_result::Success) {
        return FromReader(result);
    }
    // Bound to the present card from here on, also when a later step fails.
    image.CardSerial = LoadU32(serialBuffer);
    if (image.CardSerial == 0 || image.DataLength == 0) {
        return Refused(CardRefusal::NoData);
    }

    std::uint8_t headerLow[6];
    std::uint8_t headerHigh[6];
    result = ReadHeaderHalf(trailer::HeaderLow, headerLow);
    if (result != reader_result::Success) {
        return FromReader(result);
    }
    result = ReadHeaderHalf(trailer::HeaderHigh, headerHigh);
    if (result != reader_result::Success) {
        return FromReader(result);
    }
    // A frame carries no block number: a late answer to one header read can
    // be taken for the other, and the card's header would be overwritten
    // with garbage. For the card whose header was proven at read time, read
    // the halves once more before giving up, and never write a header that
    // no longer proves it.
    if (image.ProvenSerial != 0 && image.ProvenSerial == image.CardSerial &&
        !StoredHeaderProves(headerCipher, headerLow, headerHigh, image.CardSerial)) {
        if (ReadHeaderHalf(trailer::HeaderLow, headerLow) != reader_result::Success ||
            ReadHeaderHalf(trailer::HeaderHigh, headerHigh) != reader_result::Success ||
            !StoredHeaderProves(headerCipher, headerLow, headerHigh, image.CardSerial)) {
            return FromReader(reader_result::TransferFailed);
        }
    }

    std::uint8_t letter = 0;
    if (!LetterForCode(image.CardType, kTypeForWriteCard, &letter)) {
        return Refused(CardRefusal::CardDataError);
    }
    std::uint8_t cardBlocks[kCardImageBufferBytes] = {};
    EncodeCard(image, letter, headerLow, headerHigh, cardBlocks);

    result = BoundReader == nullptr ? reader_result::NoLink : WriteWholeCard(cardBlocks);
    if (result == reader_result::Success) {
        ClearCardFields(image);
    }
    return FromReader(result);
}

ReaderResult ReadCardNumberText(char* text) {
    std::uint8_t buffer[kFrameBufferSize] = {};
    const ReaderResult result = ReadSerialRetried(buffer);
    if (result != reader_result::Success) {
        return result;
    }
    char digits[24];
    std::snprintf(digits, sizeof digits, "%010lu", static_cast<unsigned long>(LoadU32(buffer)));
    std::memcpy(text, digits, 11);  // a u32 has at most ten digits
    return result;
}

ReaderResult ReadCardTypeTrailer(std::uint8_t* type) {
    std::uint8_t buffer[kFrameBufferSize] = {};
    buffer[0] = trailer::TypeAndPassword;
    const ReaderResult result = ReadBlockRetried(buffer);
    if (result != reader_result::Success) {
        return result;
    }
    std::uint8_t code = 0;
    if (!CodeForLetter(buffer[kTrailerGeneralByte], kTypeForReadCardType, &code)) {
        return reader_result::TransferFailed;
    }
    *type = code;
    return result;
}

ReaderResult ReadCardPasswordTrailers(char* password) {
    // The host's bytes 0-3 are zeroed before anything is read, so that a read
    // failing at the first trailer leaves no start of an earlier password in
    // them; bytes 4-10 stay as they were until a trailer arrived.
    std::memset(password, 0, 4);
    std::uint8_t buffer[kFrameBufferSize] = {};
    buffer[0] = trailer::TypeAndPassword;
    ReaderResult result = ReadBlockRetried(buffer);
    if (result != reader_result::Success) {
        return result;
    }
    std::memcpy(password, buffer + kTrailerKeyB, 6);

    std::memset(buffer, 0, sizeof buffer);
    buffer[0] = trailer::PasswordHigh;
    result = ReadBlockRetried(buffer);
    if (result != reader_result::Success) {
        return result;
    }
    std::memcpy(password + 6, buffer + kTrailerKeyB, 5);
    return result;
}

CardResult WriteCardTypeAndPasswordTrailers(std::uint8_t type, const char* password) {
    std::uint8_t letter = 0;
    if (!LetterForCode(type, kTypeForWriteTypeAndPassword, &letter)) {
        return Refused(CardRefusal::CardDataError);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(password);
    std::uint8_t request[kFrameBufferSize];
    PrepareTrailerWrite(request, trailer::TypeAndPassword, letter, bytes);
    const ReaderResult result = WriteBlockRetried(request);
    if (result != reader_result::Success) {
        return FromReader(result);
    }
    const std::uint8_t high[6] = {bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], 0};
    PrepareTrailerWrite(request, trailer::PasswordHigh, AccessBytes[3], high);
    return FromReader(WriteBlockRetried(request));
}

ReaderResult ClearCardTrailers() {
    std::uint8_t request[kFrameBufferSize];
    PrepareTrailerWrite(request, trailer::TypeAndPassword, AccessBytes[3],
                        reinterpret_cast<const std::uint8_t*>(config::DefaultPassword));
    ReaderResult result = WriteBlockRetried(request);
    if (result == reader_result::Success) {
        // Password bytes 6-10 live in the next trailer: zero them as a
        // type-and-password write would store a six-byte password, so no
        // tail of the old one stays.
        const std::uint8_t high[6] = {};
        PrepareTrailerWrite(request, trailer::PasswordHigh, AccessBytes[3], high);
        result = WriteBlockRetried(request);
    }
    return result;
}

}  // namespace tq
