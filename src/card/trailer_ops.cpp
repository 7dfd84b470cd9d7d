/*
 * Works on the card directly through single block transfers, for the serial, type, password and
 * clearing. The type letter and the first six password bytes share block 23, and the remaining
 * five sit in block 27, so password work takes two transfers in that order. Reading the number and
 * clearing open the port if it is closed; the other calls go straight to the transfer. Outcomes
 * are passed through the context as a status, which is also the return value.
 */
#include "card/trailer_ops.h"

#include <cstdio>
#include <cstring>

#include "card/layout.h"
#include "config/constants.h"
#include "link/transfers.h"

namespace tq {
namespace {

// A block-write request for a trailer: block number, then the 16 bytes.
void PrepareTrailerWrite(std::uint8_t* request, int block, std::uint8_t generalByte,
                         const std::uint8_t* keyB) {
    // Callers reuse one buffer for two requests, so it is cleared in full to keep bytes of the
    // first out of the second.
    std::memset(request, 0, kFrameBufferSize);
    request[0] = static_cast<std::uint8_t>(block);
    std::uint8_t* t = request + 1;
    FillTrailerPrefix(t);
    // Must follow the prefix, which has just put the default general byte here.
    t[kTrailerGeneralByte] = generalByte;
    std::memcpy(t + kTrailerKeyB, keyB, 6);
}

std::int16_t Succeed(ReaderContext& context) {
    return MapReaderResult(context, reader_result::Success);
}

}  // namespace

std::int16_t ReadCardNumber(ReaderContext& context, char* text) {
    if (context.PortOpen == 0) {
        const std::int16_t status = EnsureOpen(context);
        if (status != 0) {
            return status;
        }
    }
    std::uint8_t buffer[kFrameBufferSize] = {};
    if (ReadSerialRetried(buffer) != reader_result::Success) {
        // Whatever went wrong, the host hears that no card is ready.
        return MapReaderResult(context, reader_result::TransferNotSent);
    }
    char digits[24];
    // Pads to ten digits, so serial 1234 becomes 0000001234; with its terminator the host's buffer
    // needs 11 bytes.
    std::snprintf(digits, sizeof digits, "%010lu", static_cast<unsigned long>(LoadU32(buffer)));
    std::memcpy(text, digits, 11);  // a u32 has at most ten digits
    return Succeed(context);
}

std::int16_t ReadCardTypeDirect(ReaderContext& context, std::uint8_t* type) {
    std::uint8_t buffer[kFrameBufferSize] = {};
    // The block number goes in byte 0, and the reply puts the block's own bytes from byte 0 on. A
    // write request instead carries them from byte 1.
    buffer[0] = trailer::TypeAndPassword;
    const ReaderResult result = ReadBlockRetried(buffer);
    if (result != reader_result::Success) {
        return MapReaderResult(context, result);
    }
    std::uint8_t code = 0;
    // Only letters flagged for a type read count, so 'S' and 'h' end as a failed transfer. The
    // default general byte, 0x69, is the letter 'i' and reads as type 0.
    if (!CodeForLetter(buffer[kTrailerGeneralByte], kTypeForReadCardType, &code)) {
        return MapReaderResult(context, reader_result::TransferFailed);
    }
    *type = code;
    return Succeed(context);
}

// Fills up to 11 bytes and adds no terminator after them. If the second read fails, the first six
// bytes are already in the caller's buffer.
std::int16_t ReadCardPasswordDirect(ReaderContext& context, char* password) {
    std::memset(password, 0, 4);
    std::uint8_t buffer[kFrameBufferSize] = {};
    buffer[0] = trailer::TypeAndPassword;
    ReaderResult result = ReadBlockRetried(buffer);
    if (result != reader_result::Success) {
        return MapReaderResult(context, result);
    }
    std::memcpy(password, buffer + kTrailerKeyB, 6);

    // The buffer still holds the first reply and must become a clean request again.
    std::memset(buffer, 0, sizeof buffer);
    buffer[0] = trailer::PasswordHigh;
    result = ReadBlockRetried(buffer);
    if (result != reader_result::Success) {
        return MapReaderResult(context, result);
    }
    std::memcpy(password + 6, buffer + kTrailerKeyB, 5);
    return Succeed(context);
}

// Reads 11 bytes whatever the password's length, so a shorter one must come zero-padded in a
// buffer of that size.
std::int16_t WriteCardTypeAndPassword(ReaderContext& context, std::uint8_t type,
                                      const char* password) {
    std::uint8_t letter = 0;
    // Looked up before any transfer, so a type with no letter for this operation, such as 0, 11 or
    // 15, leaves the card unchanged.
    if (!LetterForCode(type, kTypeForWriteTypeAndPassword, &letter)) {
        return SetStatus(context, Message::CardDataError);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(password);
    std::uint8_t request[kFrameBufferSize];
    PrepareTrailerWrite(request, trailer::TypeAndPassword, letter, bytes);
    ReaderResult result = WriteBlockRetried(request);
    if (result != reader_result::Success) {
        return MapReaderResult(context, result);
    }
    const std::uint8_t high[6] = {bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], 0};
    // Block 27 carries no type letter, so its general byte keeps the default value.
    PrepareTrailerWrite(request, trailer::PasswordHigh, AccessBytes[3], high);
    result = WriteBlockRetried(request);
    if (result != reader_result::Success) {
        return MapReaderResult(context, result);
    }
    return Succeed(context);
}

std::int16_t ClearCard(ReaderContext& context) {
    // Serial 0 means no card image is loaded; this is settled before the port is opened.
    if (context.Image.CardSerial == 0) {
        return SetStatus(context, Message::CardNotReady);
    }
    if (context.PortOpen == 0) {
        const std::int16_t status = EnsureOpen(context);
        if (status != 0) {
            return status;
        }
    }
    std::uint8_t request[kFrameBufferSize];
    PrepareTrailerWrite(request, trailer::TypeAndPassword, AccessBytes[3],
                        reinterpret_cast<const std::uint8_t*>(config::DefaultPassword));
    ReaderResult result = WriteBlockRetried(request);
    // The second write is skipped when the first fails, so the result still names the first error.
    if (result == reader_result::Success) {
        // Password bytes 6-10 live in block 27: zero them as a type-and-password
        // write would store a six-byte password, so no tail of the old one stays.
        const std::uint8_t high[6] = {};
        PrepareTrailerWrite(request, trailer::PasswordHigh, AccessBytes[3], high);
        result = WriteBlockRetried(request);
    }
    // The image is cleared whether or not the writes succeeded, so further work needs a fresh card
    // read.
    ClearCardFields(context.Image);
    return MapReaderResult(context, result);
}

}  // namespace tq
