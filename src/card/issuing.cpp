/*
 * Issues cards: it encrypts a serial range into a stored header and writes it, with the fields of
 * a fresh card, into the trailers of kIssuedTrailers. IssueCardImage works on an image in memory
 * and IssueCardThroughReader on the card at the reader; both take the serial from the card and get
 * each trailer's bytes from BuildIssuedTrailer. BlankCard and StoreDataArea prepare images, and
 * StoreDataArea needs the serial in block 0 beforehand.
 */
#include "card/issuing.h"

#include <cstring>
#include <memory>

#include "card/card_format.h"
#include "config/constants.h"
#include "crypto/checksum.h"
#include "crypto/ksyscipher.h"
#include "link/transfers.h"

namespace tq::issuing {

// Equal bounds are a valid range of one serial. The stored bytes count only when the result is
// true.
bool BuildStoredHeader(std::uint32_t serialLow, std::uint32_t serialHigh, std::uint8_t* stored) {
    if (serialLow > serialHigh) {
        return false;
    }
    const std::unique_ptr<KSYSCIPHER> cipher = MakeHeaderCipher();
    if (cipher == nullptr) {
        return false;
    }
    std::uint8_t plain[kStoredHeaderBytes];
    BuildPlainHeader(serialLow, serialHigh, plain);
    return cipher->EncodeBytes(plain, stored, kStoredHeaderBytes) != 0;
}

// A key B has room for six bytes, so half 0 takes stored bytes 0 to 5 and half 1 takes bytes 6 to
// 11.
void BuildHeaderTrailer(const std::uint8_t* stored, int half, std::uint8_t* trailerBytes) {
    FillTrailerPrefix(trailerBytes);
    std::memcpy(trailerBytes + kTrailerKeyB, stored + 6 * half, 6);
}

void BlankCard(std::uint32_t serial, std::uint8_t* card) {
    std::memset(card, 0, kCardBytes);
    // The serial goes in first because the check byte is derived from it: serial bytes 1, 2, 3 and
    // 4 give 4.
    StoreU32(card, serial);
    // Byte 4 of a Mifare manufacturer block is the XOR of the four serial bytes.
    card[4] = static_cast<std::uint8_t>(card[0] ^ card[1] ^ card[2] ^ card[3]);
    FillBlankTrailers(card);
}

bool StoreDataArea(std::uint8_t* card, const std::uint8_t* data, std::uint16_t length) {
    if (length > kDataLengthMax) {
        return false;
    }
    // The block walk copies whole blocks: the bytes sit in a zero-padded area.
    std::uint8_t area[kDataAreaCapacity] = {};
    // With length 0 the data pointer is not touched, so it may be null.
    if (length > 0) {
        std::memcpy(area, data, length);
    }
    // Copying the full capacity, not just the length, overwrites what a longer earlier record left
    // in the later blocks.
    CopyAreaToDataBlocks(area, kDataAreaCapacity, card);
    EncodeLengthAndCheck(TrailerKeyB(card, trailer::LengthAndCheck), length, LoadU32(card));
    return true;
}

void BuildIssuedTrailer(int block, const std::uint8_t* stored, std::uint32_t serial,
                        std::uint8_t* trailerBytes) {
    FillTrailerPrefix(trailerBytes);
    std::uint8_t* keyB = trailerBytes + kTrailerKeyB;
    // Blocks without a case of their own keep these zeros, which clears an old operator or old
    // password bytes from a reissued card.
    std::memset(keyB, 0, 6);
    switch (block) {
        case trailer::HeaderLow:
            BuildHeaderTrailer(stored, 0, trailerBytes);
            break;
        case trailer::HeaderHigh:
            BuildHeaderTrailer(stored, 1, trailerBytes);
            break;
        case trailer::LengthAndCheck: {
            // Length 0, and the checksum that a later read of a typed card demands.
            EncodeLengthAndCheck(keyB, 0, serial);
            break;
        }
        case trailer::TypeAndPassword:
            // General byte 69 is type 0; key B the default password, as a clear leaves it.
            std::memcpy(keyB, config::DefaultPassword, 6);
            break;
        default:
            break;  // operator halves and password bytes 6..10: empty
    }
}

bool IssueCardImage(std::uint8_t* card, std::uint32_t serialLow, std::uint32_t serialHigh) {
    std::uint8_t stored[kStoredHeaderBytes];
    // The header is built before the image is touched, so a false result leaves the card as it
    // was.
    if (!BuildStoredHeader(serialLow, serialHigh, stored)) {
        return false;
    }
    // The serial is not compared with the range here, nor is serial 0 refused as on the reader
    // path; the caller has to see to both.
    const std::uint32_t serial = LoadU32(card);
    for (const int block : kIssuedTrailers) {
        BuildIssuedTrailer(block, stored, serial, card + kBlockBytes * block);
    }
    return true;
}

// The range, the cipher and the serial are settled before the first write, so only WriteFailed can
// leave a card partly issued. The reader result stays Success for BadRange, CipherFailed,
// SerialZero and OutOfRange, so callers must judge by the returned value.
IssueResult IssueCardThroughReader(std::uint32_t serialLow, std::uint32_t serialHigh,
                                   std::uint32_t* serial, ReaderResult* result) {
    *serial = 0;
    *result = reader_result::Success;
    if (serialLow > serialHigh) {
        return IssueResult::BadRange;
    }
    std::uint8_t stored[kStoredHeaderBytes];
    if (!BuildStoredHeader(serialLow, serialHigh, stored)) {
        return IssueResult::CipherFailed;
    }
    std::uint8_t buffer[kFrameBufferSize] = {};
    *result = ReadSerialRetried(buffer);
    if (*result != reader_result::Success) {
        return IssueResult::SerialFailed;
    }
    *serial = LoadU32(buffer);
    if (*serial == 0) {
        // The library keeps serial 0 for "no card image": such a card would
        // read as genuine and then refuse every edit.
        return IssueResult::SerialZero;
    }
    // Both bounds belong to the range: 100 to 200 accepts serials 100 and 200.
    if (*serial < serialLow || *serial > serialHigh) {
        return IssueResult::OutOfRange;
    }
    for (const int block : kIssuedTrailers) {
        // The buffer still holds the serial answer or the previous trailer. Byte 0 carries the
        // block number and the 16 trailer bytes follow from byte 1.
        std::memset(buffer, 0, sizeof buffer);
        buffer[0] = static_cast<std::uint8_t>(block);
        BuildIssuedTrailer(block, stored, *serial, buffer + 1);
        *result = WriteBlockRetried(buffer);
        // Stops at the first failure; issuing again starts over with the first trailer and
        // rewrites them all.
        if (*result != reader_result::Success) {
            return IssueResult::WriteFailed;
        }
    }
    return IssueResult::Issued;
}

// A value outside the enumeration gets the closing text, so the result is never null.
const char* DescribeIssueResult(IssueResult result) {
    switch (result) {
        case IssueResult::Issued:
            return "card issued";
        case IssueResult::BadRange:
            return "the serial range is upside down (low above high)";
        case IssueResult::CipherFailed:
            return "the header cipher could not be set up";
        case IssueResult::SerialFailed:
            return "the card's serial number could not be read";
        case IssueResult::OutOfRange:
            return "the card's serial number lies outside the range";
        case IssueResult::WriteFailed:
            return "writing a trailer failed (issue the card again)";
        case IssueResult::SerialZero:
            return "the card's serial number is 0, which the library keeps for \"no card "
                   "image\": such a card could never be edited";
    }
    return "unknown";
}

}  // namespace tq::issuing
