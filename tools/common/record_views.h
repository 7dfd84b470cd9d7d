#pragma once
// The library's records as the tools show them: the widths of the card's
// text fields (from the record layout of src/card), each record's fields
// under their names, the library's record reads, and which read shows each
// kind of record. A record is shown as rows of key, label, JSON value and
// readable text; its JSON is built from its rows, so that tqcard's --json and
// the bridge's answers agree. A new kind of record is rows in these tables.

#include <tqcardreader.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "card/data_record.h"
#include "card/record_format.h"

namespace tq::tool {

// --- Field widths in GBK bytes ----------------------------------------------

// What the card image's password setter keeps, and what the two trailers hold.
inline constexpr std::size_t kPasswordImageBytes = sizeof(CardStruct::Password);
inline constexpr std::size_t kPasswordTrailerBytes = TQ_PASSWORD_SIZE;
inline constexpr std::size_t kOperatorBytes = sizeof(CardStruct::PublishOperator);

// Widths of the records' text fields; each keeps one byte for its zero.
inline constexpr std::size_t kPersonTextCount = std::size(kPersonTexts);
inline constexpr std::size_t kData1TextCount = std::size(kData1Texts);
constexpr std::size_t PersonTextWidth(std::size_t i) {
    return static_cast<std::size_t>(kPersonTexts[i].width);
}
constexpr std::size_t Data1TextWidth(std::size_t i) {
    return static_cast<std::size_t>(kData1Texts[i].width);
}

// --- The fields of each record ----------------------------------------------

enum class FieldType : std::uint8_t { Text, Double, Int32, Byte, Word32 };

// The counter page's words for something it shows.
struct PageWords {
    const char* zh = nullptr;  // nullptr: the page has none
    const char* en = nullptr;
};

// A field of a record's host struct under the names the tools give it.
struct RecordField {
    const char* key;    // in JSON, in request bodies and on the page
    const char* label;  // tqcard's
    FieldType type;
    int offset;
    int width;  // in bytes; a text's zero included
    PageWords page = {};
};

constexpr RecordField TextField(const char* key, const char* label, tq::RecordText text,
                                PageWords page = {}) {
    return {key, label, FieldType::Text, text.offset, text.width, page};
}

// A field of the struct Record, with its page words, if any, last.
#define TQ_RECORD_FIELD(Record, Member, key, label, type, ...)        \
    RecordField {                                                     \
        key, label, type, static_cast<int>(offsetof(Record, Member)), \
            static_cast<int>(sizeof(Record::Member)), PageWords {     \
            __VA_ARGS__                                               \
        }                                                             \
    }

// The person record: its texts, then its values and number.
inline constexpr RecordField kPersonFields[] = {
    TextField("text1", "text 1", kPersonTexts[0], {"姓名", "name"}),
    TextField("text2", "text 2", kPersonTexts[1], {"性别", "sex"}),
    TextField("text3", "text 3", kPersonTexts[2], {"证件号", "ID number"}),
    TextField("text4", "text 4", kPersonTexts[3], {"地址", "address"}),
    TextField("text5", "text 5", kPersonTexts[4], {"单位", "unit"}),
    TextField("text6", "text 6", kPersonTexts[5], {"备注", "note"}),
    TextField("text7", "text 7", kPersonTexts[6], {"电话", "phone"}),
    TQ_RECORD_FIELD(PersonInfoRecord, PersonValue1, "value1", "value 1", FieldType::Double,
                    "数值 1", "value 1"),
    TQ_RECORD_FIELD(PersonInfoRecord, PersonValue2, "value2", "value 2", FieldType::Double,
                    "数值 2", "value 2"),
    TQ_RECORD_FIELD(PersonInfoRecord, PersonNumber, "number", "number", FieldType::Int32, "编号",
                    "number"),
};
// The values follow the texts: what a values-only card stores.
inline constexpr std::span<const RecordField> kPersonValueFields =
    std::span(kPersonFields).subspan(kPersonTextCount, 2);

inline constexpr RecordField kData1Fields[] = {
    TextField("text1", "text 1", kData1Texts[0]),
    TextField("text2", "text 2", kData1Texts[1]),
    TextField("text3", "text 3", kData1Texts[2]),
    TextField("text4", "text 4", kData1Texts[3]),
    TextField("text5", "text 5", kData1Texts[4]),
    TextField("text6", "text 6", kData1Texts[5]),
    TextField("text7", "text 7", kData1Texts[6]),
    TextField("text8", "text 8", kData1Texts[7]),
    TQ_RECORD_FIELD(Data1Record, Data1Byte, "byte", "byte", FieldType::Byte),
    TQ_RECORD_FIELD(Data1Record, HeadValue, "head_value", "head value", FieldType::Byte),
};
// Shown with a data-1 read whatever its result.
inline constexpr RecordField kData1FlagFields[] = {
    TQ_RECORD_FIELD(Data1Record, ErrorFlag, "error_flag", "error flag", FieldType::Word32),
};

#undef TQ_RECORD_FIELD

// The texts a counter form writes, by their names in requests and on the
// page, with the GBK bytes each may take.
struct CardTextField {
    const char* name;
    std::size_t bytes;
};
constexpr CardTextField PersonTextInput(std::size_t i) {
    return {kPersonFields[i].key, PersonTextWidth(i) - 1};
}
inline constexpr CardTextField kCardTextFields[] = {
    {"password", kPasswordImageBytes},
    {"operator", kOperatorBytes},
    PersonTextInput(0),
    PersonTextInput(1),
    PersonTextInput(2),
    PersonTextInput(3),
    PersonTextInput(4),
    PersonTextInput(5),
    PersonTextInput(6),
};
static_assert(std::size(kCardTextFields) == 2 + kPersonTextCount);

// The fields of a person write's body, in the counter form's order: the
// type, the texts, then the person record's values and number.
std::vector<std::string> PersonInputFields();

// --- The library's record reads -------------------------------------------------

// One record export and how the tools show what it gives.
struct RecordRead {
    const char* key;    // the record's group in JSON
    const char* route;  // the bridge's route that answers it
    const char* what;   // for messages: "person record"
    std::size_t bytes;  // its host struct
    short (*get)(void* record);
    tq::RecordText message;  // the status words the read leaves in the struct
    const char* messageKey;  // their key in an answer
    // A failed read still tells why in the struct's message, even when the
    // data area could not be read; otherwise only a status of 0 means it read.
    bool tellsInRecord;
    std::span<const RecordField> fields;  // the record's rows, when the read succeeds
    std::span<const RecordField> flags;   // shown whatever the result
    PageWords page;                       // the page's words for the record
    PageWords pageNone;                   // and for its absence
};

inline constexpr RecordRead kPersonRead = {
    .key = "person",
    .route = "/v1/card/person",
    .what = "person record",
    .bytes = sizeof(PersonInfoRecord),
    .get = [](void* record) { return TQGetCardPersonInfo(record); },
    .message = kPersonStatusText,
    .messageKey = "status_text",
    .tellsInRecord = false,
    .fields = kPersonFields,
    .flags = {},
    .page = {"个人信息", "person record"},
    .pageNone = {"无个人信息", "no person record"},
};
inline constexpr RecordRead kData1Read = {
    .key = "data1",
    .route = "/v1/card/data1",
    .what = "data-1 record",
    .bytes = sizeof(Data1Record),
    .get = [](void* record) { return TQGetCardData1(record); },
    .message = kData1MessageText,
    .messageKey = "data1_message",
    .tellsInRecord = true,
    .fields = kData1Fields,
    .flags = kData1FlagFields,
    .page = {"数据1记录", "data-1 record"},
    .pageNone = {"无数据1记录", "no data-1 record"},
};
// Every record read; the person read, first, is the counter form's.
inline constexpr const RecordRead* kRecordReads[] = {&kPersonRead, &kData1Read};

// What the tools show of each kind of record on a card: the read that gives
// it and its rows. A kind without a row has no read (none).
struct RecordView {
    DataRecord kind;
    const RecordRead* read;
    std::span<const RecordField> fields;
    bool statusOnly;  // the read's status words are all it shows (a lost card)
};
inline constexpr RecordView kRecordViews[] = {
    {DataRecord::Person, &kPersonRead, kPersonFields, false},
    {DataRecord::Values, &kPersonRead, kPersonValueFields, false},
    {DataRecord::Data1, &kData1Read, kData1Fields, false},
    {DataRecord::Lost, &kPersonRead, {}, true},
};
// The view of `kind`, or nullptr for a kind the tools read nothing for.
const RecordView* ViewOf(DataRecord kind);

// --- Rows ---------------------------------------------------------------------

struct RecordRow {
    std::string key;
    std::string label;
    nlohmann::json value;
    std::string text;
};

std::string Number(double value);
// A card text (GBK) quoted for readable output, escaped for the terminal.
std::string Quoted(std::string_view gbk);

// The rows of `fields` of a record's host struct.
std::vector<RecordRow> Rows(std::span<const RecordField> fields, const void* record);
// One field's value as JSON.
nlohmann::json FieldJson(const RecordField& field, const void* record);

// text1..text7, value1, value2, number.
std::vector<RecordRow> PersonRows(const PersonInfoRecord& record);
// record_length, format_marker, head_value, body_checksum, hex.
std::vector<RecordRow> HeadRows(const CardHead& head);
// text1..text8, byte, head_value.
std::vector<RecordRow> Data1Rows(const Data1Record& record);

// A read of the library's, done: its result and host struct.
struct RecordReadOutcome {
    const RecordRead* read = nullptr;
    short result = -1;
    bool answered = false;  // the library read the record (see tellsInRecord)
    std::vector<unsigned char> record;
    std::string message;  // the status words (GBK)
};
RecordReadOutcome ReadRecord(const RecordRead& read);

// The rows as one JSON object of their keys and values.
nlohmann::json RowsJson(const std::vector<RecordRow>& rows);

}  // namespace tq::tool
