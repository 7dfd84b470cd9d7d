/*
 * Answers the host's reads of the card head and of a data-1 record out of the card's data area.
 * GetCardData1 fills a local record and copies it to the host once at the end, so the host gets a
 * whole record after a failure too, with the error flag and message set. Data1BodyEnd gives the
 * end of the checksummed body and also serves SealStoredRecord, so reading and sealing follow one
 * rule.
 */
#include <cstring>

#include "api/messages.h"
#include "card/card_access.h"
#include "card/layout.h"
#include "card/records.h"
#include "crypto/data1_checksum.h"

namespace tq {
namespace {

// The text is copied with its terminator and without a length check, so it must fit the message
// field.
void Fail(std::uint8_t* record, const char* words) {
    StoreU32(record + kData1ErrorFlagOffset, 1);
    std::memcpy(record + kData1MessageOffset, words, std::strlen(words) + 1);
}

}  // namespace

// Clamps the length the card claims, so that subtracting the body offset cannot wrap and the
// checksum stays inside the work buffer. A claimed length of 10 gives the body offset itself, an
// empty body.
std::uint32_t Data1BodyEnd(std::uint32_t recordLength) {
    if (recordLength < kData1BodyOffset) {
        return kData1BodyOffset;
    }
    return recordLength > kRecordWorkBytes ? kRecordWorkBytes : recordLength;
}

std::int16_t GetCardHead(ReaderContext& context, std::uint8_t* head) {
    std::uint8_t work[kRecordWorkBytes] = {};
    std::uint16_t length = kRecordWorkBytes;
    if (GetDataArea(context, length, work) != 0) {
        return -1;
    }
    std::memcpy(head, work, kCardHeadBytes);
    return 0;
}

std::int16_t GetCardData1(ReaderContext& context, std::uint8_t* hostRecord) {
    std::uint8_t record[kData1RecordBytes] = {};
    StoreU32(record, kData1RecordBytes);
    std::memcpy(record + kData1TagOffset, "15CZ", 4);
    record[kData1FormatMarkerOffset] = 1;

    std::int16_t result = 0;
    std::uint8_t work[kRecordWorkBytes] = {};
    std::uint16_t length = kRecordWorkBytes;
    if (GetDataArea(context, length, work) != 0) {
        Fail(record, record_text::DataLengthError);
        result = -1;
    } else {
        // The length lies in front of the checksummed body, but it decides how many bytes are
        // summed.
        const std::uint32_t recordLength = LoadU32(work);
        const std::uint32_t bodyEnd = Data1BodyEnd(recordLength);
        std::uint32_t checksum = 0;
        // A checksum that could not be computed proves nothing: the record is refused.
        if (!TryData1Checksum(work + kData1BodyOffset, bodyEnd - kData1BodyOffset, &checksum) ||
            checksum != LoadU32(work + kData1BodyChecksumOffset)) {
            Fail(record, record_text::DataDamaged);
            result = -1;
        } else {
            // Handed over as soon as the checksum holds, so the host gets it even when the marker
            // is then refused.
            record[kData1HeadValueOffset] = work[kData1HeadValueOffset];
            // With marker 1 but another length than kData1RecordBytes the read still returns 0 and
            // leaves the texts empty.
            if (work[kData1FormatMarkerOffset] != 1) {
                Fail(record, record_text::DataUnrecognised);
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
