#pragma once
// The records of the data area, laid out by the packed structs of the public
// header: every offset and width here comes from offsetof/sizeof of those
// structs, and the checks below pin the relations the code relies on.

#include <tqcardreader.h>

#include <cstddef>
#include <cstdint>

namespace tq {

inline constexpr int kCardStructBytes = sizeof(CardStruct);
inline constexpr int kPersonInfoBytes = sizeof(PersonInfoRecord);
// The stored person record: a checksum, then the encrypted record.
inline constexpr int kStoredPersonChecksumBytes = sizeof(std::uint32_t);
inline constexpr int kStoredPersonInfoBytes = kStoredPersonChecksumBytes + kPersonInfoBytes;
// The values-only record: PersonValue1 and PersonValue2.
inline constexpr int kPersonValuesBytes =
    offsetof(PersonInfoRecord, PersonNumber) - offsetof(PersonInfoRecord, PersonValue1);
inline constexpr int kCardHeadBytes = sizeof(CardHead);
inline constexpr int kData1RecordBytes = sizeof(Data1Record);
// The buffer a record is read into from the data area.
inline constexpr int kRecordWorkBytes = 2048;

// A text field of a record: where it starts and its width, terminator included.
struct RecordText {
    int offset;
    int width;
};

#define TQ_RECORD_TEXT(Record, Field)                                                      \
    RecordText {                                                                           \
        static_cast<int>(offsetof(Record, Field)), static_cast<int>(sizeof(Record::Field)) \
    }

// The person texts, at the same offsets in the stored record as in PersonInfoRecord.
inline constexpr RecordText kPersonTexts[] = {
    TQ_RECORD_TEXT(PersonInfoRecord, PersonText1), TQ_RECORD_TEXT(PersonInfoRecord, PersonText2),
    TQ_RECORD_TEXT(PersonInfoRecord, PersonText3), TQ_RECORD_TEXT(PersonInfoRecord, PersonText4),
    TQ_RECORD_TEXT(PersonInfoRecord, PersonText5), TQ_RECORD_TEXT(PersonInfoRecord, PersonText6),
    TQ_RECORD_TEXT(PersonInfoRecord, PersonText7),
};
inline constexpr int kPersonValuesOffset = offsetof(PersonInfoRecord, PersonValue1);
// PersonValue1, PersonValue2 and PersonNumber.
inline constexpr int kPersonValuesAndNumberBytes =
    offsetof(PersonInfoRecord, StatusText) - kPersonValuesOffset;
inline constexpr int kPersonStatusTextOffset = offsetof(PersonInfoRecord, StatusText);
// CardStruct carries the person fields from PersonText1 on, shifted by this much.
inline constexpr int kCardStructPersonOffset = offsetof(CardStruct, PersonText1);
inline constexpr int kCardStructPasswordOffset = offsetof(CardStruct, Password);
inline constexpr int kCardStructOperatorOffset = offsetof(CardStruct, PublishOperator);

// The stored data-1 record: the card head, then the body the head's checksum covers.
inline constexpr int kData1TagOffset = offsetof(Data1Record, RecordTag);
inline constexpr int kData1FormatMarkerOffset = offsetof(CardHead, FormatMarker);
// The marker a data-1 record's head carries.
inline constexpr std::uint8_t kData1FormatMarker = 1;
inline constexpr int kData1HeadValueOffset = offsetof(CardHead, HeadValue);
inline constexpr int kData1BodyChecksumOffset = offsetof(CardHead, BodyChecksum);
inline constexpr int kData1BodyOffset = sizeof(CardHead);
inline constexpr int kData1ByteOffset = offsetof(Data1Record, Data1Byte);
inline constexpr int kData1MessageOffset = offsetof(Data1Record, Data1Message);
inline constexpr int kData1MessageBytes = sizeof(Data1Record::Data1Message);
inline constexpr int kData1ErrorFlagOffset = offsetof(Data1Record, ErrorFlag);
// The stored bytes after Data1Byte, where the host record has its message and flag.
inline constexpr int kData1TrailingBytes = kData1RecordBytes - kData1MessageOffset;
inline constexpr RecordText kData1Texts[] = {
    TQ_RECORD_TEXT(Data1Record, Data1Text1), TQ_RECORD_TEXT(Data1Record, Data1Text2),
    TQ_RECORD_TEXT(Data1Record, Data1Text3), TQ_RECORD_TEXT(Data1Record, Data1Text4),
    TQ_RECORD_TEXT(Data1Record, Data1Text5), TQ_RECORD_TEXT(Data1Record, Data1Text6),
    TQ_RECORD_TEXT(Data1Record, Data1Text7), TQ_RECORD_TEXT(Data1Record, Data1Text8),
};

// The status words the record reads leave in the host records.
inline constexpr RecordText kPersonStatusText = TQ_RECORD_TEXT(PersonInfoRecord, StatusText);
inline constexpr RecordText kData1MessageText = TQ_RECORD_TEXT(Data1Record, Data1Message);

#undef TQ_RECORD_TEXT

// CardStruct is the type, password and operator, then PersonInfoRecord up to StatusText.
static_assert(kCardStructPasswordOffset == sizeof(CardStruct::CardTypeCode));
static_assert(kCardStructOperatorOffset ==
              kCardStructPasswordOffset + sizeof(CardStruct::Password));
static_assert(kCardStructPersonOffset ==
              kCardStructOperatorOffset + sizeof(CardStruct::PublishOperator));
static_assert(offsetof(CardStruct, PersonValue1) - kCardStructPersonOffset == kPersonValuesOffset);
static_assert(kCardStructBytes - kCardStructPersonOffset == kPersonStatusTextOffset);
static_assert(kPersonValuesBytes == 2 * sizeof(double));
// The head of a stored data-1 record sits where the host record has its own
// length, tag, marker and head value; the body starts where the texts do.
static_assert(offsetof(CardHead, RecordLength) == offsetof(Data1Record, RecordLength));
static_assert(kData1FormatMarkerOffset == offsetof(Data1Record, FormatMarker));
static_assert(kData1HeadValueOffset == offsetof(Data1Record, HeadValue));
static_assert(kData1BodyOffset == offsetof(Data1Record, Data1Text1));
static_assert(kData1ByteOffset ==
              offsetof(Data1Record, Data1Text8) + sizeof(Data1Record::Data1Text8));
static_assert(kData1MessageOffset == kData1ByteOffset + 1);
static_assert(kData1ErrorFlagOffset + sizeof(Data1Record::ErrorFlag) == kData1RecordBytes);
// The range of the work buffer that a stored RecordLength makes the body
// checksum cover: [24, min(RecordLength, 2048)), empty below 24.
constexpr std::uint32_t Data1BodyEnd(std::uint32_t recordLength) {
    if (recordLength < kData1BodyOffset) {
        return kData1BodyOffset;
    }
    return recordLength > kRecordWorkBytes ? kRecordWorkBytes : recordLength;
}

// Either record fits the data area, and the work buffer holds any data area.
static_assert(kStoredPersonInfoBytes <= TQ_DATA_AREA_MAX && kData1RecordBytes <= TQ_DATA_AREA_MAX);
static_assert(kRecordWorkBytes >= TQ_DATA_AREA_MAX);

// Texts written into the records handed to the host (GBK).
namespace record_text {
inline constexpr char CardDataError[] = "\xBF\xA8\xCA\xFD\xBE\xDD\xB4\xED\xCE\xF3";  // 卡数据错误
inline constexpr char CardLost[] = "\xBF\xA8\xD2\xD1\xB9\xD2\xCA\xA7";               // 卡已挂失
inline constexpr char InvalidCard[] = "\xCE\xDE\xD0\xA7\xBF\xA8";                    // 无效卡
inline constexpr char DataDamaged[] =
    "\xBF\xA8\xC9\xCF\xCA\xFD\xBE\xDD\xD2\xD1\xCB\xF0\xBB\xB5";  // 卡上数据已损坏
inline constexpr char DataUnrecognised[] =
    "\xBF\xA8\xCA\xFD\xBE\xDD\xCE\xDE\xB7\xA8\xCA\xB6\xB1\xF0";  // 卡数据无法识别
inline constexpr char DataLengthError[] =
    "TQ\xBF\xA8\xCA\xFD\xBE\xDD\xB3\xA4\xB6\xC8\xB4\xED\xCE\xF3";  // TQ卡数据长度错误
}  // namespace record_text

// The card types whose data area stores the encrypted person record.
constexpr bool StoresPersonRecord(std::uint8_t type) {
    return type == 2 || type == 5;
}

// The card types whose data area stores only the two person values.
constexpr bool StoresPersonValues(std::uint8_t type) {
    return (type >= 6 && type <= 9) || (type >= 106 && type <= 109);
}

// The card type whose person read reports the card lost and reads nothing.
constexpr bool ReportsCardLost(std::uint8_t type) {
    return type == 15;
}

// A head that says the data area holds a data-1 record: its length and marker.
constexpr bool HoldsData1Head(const CardHead& head) {
    return head.RecordLength == kData1RecordBytes && head.FormatMarker == kData1FormatMarker;
}

}  // namespace tq
