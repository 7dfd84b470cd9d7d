/*
 * Turns data-area records into their stored form and back on plain buffers, without touching a
 * reader or context. A person record is encrypted first and checksummed second, and decoding
 * undoes this in reverse. Both decoders build a zeroed local record, note a failure inside it as
 * text, and copy it to the host at the end, so the host gets a full record even when the result is
 * -1. The cipher is supplied by the caller and may be null.
 */
#include "card/record_codec.h"

#include <cstring>
#include <new>

#include "card/layout.h"
#include "config/constants.h"
#include "crypto/checksum.h"
#include "crypto/data1_checksum.h"
#include "crypto/ksyscipher.h"

namespace tq {
namespace {

void PutStatusText(std::uint8_t* record, const char* text) {
    std::memcpy(record + kPersonStatusTextOffset, text, std::strlen(text) + 1);
}

void FailData1(std::uint8_t* record, const char* words) {
    // The flag and the message are set together, so a host can test either one.
    StoreU32(record + kData1ErrorFlagOffset, 1);
    std::memcpy(record + kData1MessageOffset, words, std::strlen(words) + 1);
}

}  // namespace

std::unique_ptr<KSYSCIPHER> MakePersonInfoCipher() {
    return std::unique_ptr<KSYSCIPHER>(new (std::nothrow) KSYSCIPHER(config::PersonInfoKeyText));
}

// The record is built and encrypted in place inside the output buffer. After a false return that
// buffer may still hold readable person data, so it must not be stored.
bool EncodeStoredPerson(KSYSCIPHER* cipher, const std::uint8_t* cardStruct, std::uint8_t* stored) {
    std::memset(stored, 0, kStoredPersonInfoBytes);
    std::uint8_t* record = stored + kStoredPersonChecksumBytes;
    const std::uint8_t* person = cardStruct + kCardStructPersonOffset;
    for (const RecordText& field : kPersonTexts) {
        // The same offset serves both sides because the struct carries the person fields in record
        // order from its first text on.
        for (int i = 0; i < field.width - 1 && person[field.offset + i] != 0; ++i) {
            record[field.offset + i] = person[field.offset + i];
        }
    }
    std::memcpy(record + kPersonValuesOffset, person + kPersonValuesOffset,
                kPersonValuesAndNumberBytes);
    // An unusable cipher would leave the record in the clear: store nothing.
    if (cipher == nullptr || cipher->EncodeBytes(record, record, kPersonInfoBytes) == 0) {
        return false;
    }
    const std::uint32_t checksum = CardChecksum(record, kPersonInfoBytes);
    // A checksum of 0 counts as a failure, so such a record is never handed out for storing.
    if (checksum == 0) {
        return false;
    }
    StoreU32(stored, checksum);
    return true;
}

std::int16_t DecodePersonRecord(KSYSCIPHER* cipher, std::uint8_t type, std::uint8_t* work,
                                std::uint16_t length, std::uint8_t* hostRecord) {
    std::uint8_t record[kPersonInfoBytes] = {};
    std::int16_t result = 0;
    if (StoresPersonRecord(type)) {
        std::uint8_t* encrypted = work + kStoredPersonChecksumBytes;
        // The checks run from cheapest to last resort, and decryption overwrites the work buffer.
        // A second call on the same buffer would therefore fail its checksum.
        if (length != kStoredPersonInfoBytes ||
            CardChecksum(encrypted, kPersonInfoBytes) != LoadU32(work) || cipher == nullptr ||
            cipher->DecodeBytes(encrypted, encrypted, kPersonInfoBytes) == 0) {
            PutStatusText(record, record_text::CardDataError);
            result = -1;
        } else {
            std::memcpy(record, encrypted, kPersonInfoBytes);
        }
    } else if (StoresPersonValues(type)) {
        // The values carry no checksum, so the exact length is the one test they get.
        if (length == kPersonValuesBytes) {
            std::memcpy(record + kPersonValuesOffset, work, kPersonValuesBytes);
        } else {
            PutStatusText(record, record_text::CardDataError);
            result = -1;
        }
    } else if (ReportsCardLost(type)) {
        PutStatusText(record, record_text::CardLost);
    } else {
        PutStatusText(record, record_text::InvalidCard);
    }
    std::memcpy(hostRecord, record, kPersonInfoBytes);
    return result;
}

// The work buffer must be the full 2048 bytes, since the length stored on the card decides how far
// the checksum reads.
std::int16_t DecodeData1Record(bool areaRead, const std::uint8_t* work, std::uint8_t* hostRecord) {
    std::uint8_t record[kData1RecordBytes] = {};
    StoreU32(record, kData1RecordBytes);
    // The tag is four characters without a terminator, and it is set here for the host rather than
    // taken from the card.
    std::memcpy(record + kData1TagOffset, "15CZ", 4);
    record[kData1FormatMarkerOffset] = kData1FormatMarker;

    std::int16_t result = 0;
    if (!areaRead) {
        FailData1(record, record_text::DataLengthError);
        result = -1;
    } else {
        const std::uint32_t recordLength = LoadU32(work);
        // Clamping keeps the subtraction below from wrapping and the read inside the buffer. With
        // the body at 24, a stored length of 10 gives 0 bytes to check and one of 5000 gives 2024.
        const std::uint32_t bodyEnd = Data1BodyEnd(recordLength);
        std::uint32_t checksum = 0;
        // A checksum that could not be computed proves nothing: the record is refused.
        if (!TryData1Checksum(work + kData1BodyOffset, bodyEnd - kData1BodyOffset, &checksum) ||
            checksum != LoadU32(work + kData1BodyChecksumOffset)) {
            FailData1(record, record_text::DataDamaged);
            result = -1;
        } else {
            // Copied before the marker test, so an unrecognised record still shows its head value.
            record[kData1HeadValueOffset] = work[kData1HeadValueOffset];
            if (work[kData1FormatMarkerOffset] != kData1FormatMarker) {
                FailData1(record, record_text::DataUnrecognised);
                // Texts are copied only when the stored length equals the host record's size. Any
                // other length that passed the checksum and marker returns 0 with the texts left
                // empty.
                result = -1;
            } else if (recordLength == kData1RecordBytes) {
                // Each text stops at its terminator or at the end of its field,
                // whose last byte is kept zero so the host always gets a C string.
                for (const RecordText& field : kData1Texts) {
                    for (int i = 0; i < field.width - 1 && work[field.offset + i] != 0; ++i) {
                        record[field.offset + i] = work[field.offset + i];
                    }
                }
                record[kData1ByteOffset] = work[kData1ByteOffset];
            }
        }
    }
    std::memcpy(hostRecord, record, kData1RecordBytes);
    return result;
}

}  // namespace tq
