#include "record_views.h"

#include <charconv>

#include "text_codec.h"
#include "text_format.h"

namespace tq::tool {
namespace {

std::string HexBytes(const void* data, std::size_t size) {
    std::string out;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        out += Format(i == 0 ? "%02x" : " %02x", bytes[i]);
    }
    return out;
}

// A record's text fields, read at their offsets in the record.
void AddTexts(std::vector<RecordRow>& rows, const void* record, const RecordText* texts,
              std::size_t count) {
    const char* base = static_cast<const char*>(record);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view gbk =
            FieldText(base + texts[i].offset, static_cast<std::size_t>(texts[i].width));
        rows.push_back({"text" + std::to_string(i + 1), "text " + std::to_string(i + 1),
                        GbkToUtf8(gbk), Quoted(gbk)});
    }
}

}  // namespace

std::string Number(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string Quoted(std::string_view gbk) {
    // Appended piece by piece: GCC 12's -O3 -Wrestrict misreads "" + string&& here.
    std::string out = "\"";
    out += GbkToTerminal(gbk);
    out += '"';
    return out;
}

std::vector<RecordRow> PersonRows(const PersonInfoRecord& record) {
    std::vector<RecordRow> rows;
    AddTexts(rows, &record, kPersonTexts, kPersonTextCount);
    rows.push_back({"value1", "value 1", double{record.PersonValue1}, Number(record.PersonValue1)});
    rows.push_back({"value2", "value 2", double{record.PersonValue2}, Number(record.PersonValue2)});
    rows.push_back(
        {"number", "number", int{record.PersonNumber}, std::to_string(record.PersonNumber)});
    return rows;
}

std::vector<RecordRow> HeadRows(const CardHead& head) {
    return {
        {"record_length", "record length", unsigned{head.RecordLength},
         std::to_string(head.RecordLength)},
        {"format_marker", "format marker", head.FormatMarker, std::to_string(head.FormatMarker)},
        {"head_value", "head value", head.HeadValue, std::to_string(head.HeadValue)},
        {"body_checksum", "body checksum", unsigned{head.BodyChecksum},
         Format("0x%08X", head.BodyChecksum)},
        {"hex", "bytes", HexBytes(&head, sizeof head), HexBytes(&head, sizeof head)},
    };
}

std::vector<RecordRow> Data1Rows(const Data1Record& record) {
    std::vector<RecordRow> rows;
    AddTexts(rows, &record, kData1Texts, kData1TextCount);
    rows.push_back({"byte", "byte", record.Data1Byte, std::to_string(record.Data1Byte)});
    rows.push_back(
        {"head_value", "head value", record.HeadValue, std::to_string(record.HeadValue)});
    return rows;
}

nlohmann::json RowsJson(const std::vector<RecordRow>& rows) {
    nlohmann::json group = nlohmann::json::object();
    for (const RecordRow& row : rows) {
        group[row.key] = row.value;
    }
    return group;
}

}  // namespace tq::tool
