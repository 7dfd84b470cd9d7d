#include <cstring>

#include "api/messages.h"
#include "card/card_access.h"
#include "card/layout.h"
#include "card/records.h"
#include "crypto/data1_checksum.h"

namespace tq {
namespace {

constexpr int kRecordTagOffset = 4;
constexpr int kFormatMarkerOffset = 10;
constexpr int kHeadValueOffset = 11;
constexpr int kBodyChecksumOffset = 12;
constexpr int kBodyOffset = 24;
constexpr int kData1ByteOffset = 224;
constexpr int kMessageOffset = 225;
constexpr int kErrorFlagOffset = 275;

struct TextField {
    int offset;
    int width;
};
constexpr TextField kData1Texts[] = {{24, 21},  {45, 31},  {76, 31},  {107, 3},
                                     {110, 21}, {131, 31}, {162, 31}, {193, 31}};

void Fail(std::uint8_t* record, const char* words) {
    StoreU32(record + kErrorFlagOffset, 1);
    std::memcpy(record + kMessageOffset, words, std::strlen(words) + 1);
}

}  // namespace

std::uint32_t Data1BodyEnd(std::uint32_t recordLength) {
    if (recordLength < kBodyOffset) {
        return kBodyOffset;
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
    std::memcpy(record + kRecordTagOffset, "15CZ", 4);
    record[kFormatMarkerOffset] = 1;

    std::int16_t result = 0;
    std::uint8_t work[kRecordWorkBytes] = {};
    std::uint16_t length = kRecordWorkBytes;
    if (GetDataArea(context, length, work) != 0) {
        Fail(record, record_text::DataLengthError);
        result = -1;
    } else {
        const std::uint32_t recordLength = LoadU32(work);
        const std::uint32_t bodyEnd = Data1BodyEnd(recordLength);
        std::uint32_t checksum = 0;
        // A checksum that could not be computed proves nothing: the record is refused.
        if (!TryData1Checksum(work + kBodyOffset, bodyEnd - kBodyOffset, &checksum) ||
            checksum != LoadU32(work + kBodyChecksumOffset)) {
            Fail(record, record_text::DataDamaged);
            result = -1;
        } else {
            record[kHeadValueOffset] = work[kHeadValueOffset];
            if (work[kFormatMarkerOffset] != 1) {
                Fail(record, record_text::DataUnrecognised);
                result = -1;
            } else if (recordLength == kData1RecordBytes) {
                // Each text stops at its terminator or at the end of its field,
                // whose last byte is kept zero so the host always gets a C string.
                for (const TextField& field : kData1Texts) {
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
