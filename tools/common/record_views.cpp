/*
 * Reads card records through table entries and turns their raw struct bytes into rows for display
 * and JSON. ReadRecord fills a byte buffer, Rows walks a field table over such a buffer, and
 * RowsJson gathers the row values into an object. Offsets and widths come from the tables, so a
 * table must describe the struct it is used with.
 */
#include "record_views.h"

#include <charconv>
#include <cstring>

#include "status.h"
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

}  // namespace

// Without a precision, to_chars writes the shortest text that reads back as the same double, in
// any locale: 0.1 gives "0.1". That always fits in 64 bytes.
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

std::vector<std::string> PersonInputFields() {
    std::vector<std::string> names = {"type"};
    for (const CardTextField& field : kCardTextFields) {
        names.emplace_back(field.name);
    }
    // The card text table has already supplied the seven text keys, so only value1, value2 and
    // number are taken here.
    for (const RecordField& field : std::span(kPersonFields).subspan(kPersonTextCount)) {
        names.emplace_back(field.key);
    }
    return names;
}

const RecordView* ViewOf(DataRecord kind) {
    for (const RecordView& view : kRecordViews) {
        if (view.kind == kind) {
            return &view;
        }
    }
    return nullptr;
}

nlohmann::json FieldJson(const RecordField& field, const void* record) {
    const char* at = static_cast<const char*>(record) + field.offset;
    // The argument only selects the type; its value is overwritten. memcpy is used because the
    // record may be a plain byte buffer, with no typed object to read through a pointer.
    auto get = [at]<typename T>(T value) {
        std::memcpy(&value, at, sizeof value);
        return value;
    };
    switch (field.type) {
        case FieldType::Text:
            return GbkToUtf8(FieldText(at, static_cast<std::size_t>(field.width)));
        case FieldType::Double:
            return get(double{});
        case FieldType::Int32:
            return get(std::int32_t{});
        case FieldType::Byte:
            return get(std::uint8_t{});
        case FieldType::Word32:
            return get(std::uint32_t{});
    }
    return nullptr;
}

std::vector<RecordRow> Rows(std::span<const RecordField> fields, const void* record) {
    std::vector<RecordRow> rows;
    for (const RecordField& field : fields) {
        const char* at = static_cast<const char*>(record) + field.offset;
        nlohmann::json value = FieldJson(field, record);
        std::string text;
        // Numbers are printed from the JSON value, but a text is taken again from the raw bytes:
        // the JSON holds plain UTF-8, while the readable form needs terminal escapes.
        switch (field.type) {
            case FieldType::Text:
                text = Quoted(FieldText(at, static_cast<std::size_t>(field.width)));
                break;
            case FieldType::Double:
                text = Number(value.get<double>());
                break;
            case FieldType::Int32:
                text = std::to_string(value.get<std::int32_t>());
                break;
            case FieldType::Byte:
            case FieldType::Word32:
                text = std::to_string(value.get<std::uint32_t>());
                break;
        }
        rows.push_back({field.key, field.label, std::move(value), std::move(text)});
    }
    return rows;
}

std::vector<RecordRow> PersonRows(const PersonInfoRecord& record) {
    return Rows(kPersonFields, &record);
}

// The checksum is a plain number in JSON but padded hex in the text, so 0x1A2B reads 0x00001A2B.
// The last row dumps the whole struct in memory order.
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
    return Rows(kData1Fields, &record);
}

RecordReadOutcome ReadRecord(const RecordRead& read) {
    RecordReadOutcome out;
    // Only the address is kept, so the RecordRead must outlive the outcome, as the static table
    // entries do.
    out.read = &read;
    // Zeroed so that a read which writes nothing leaves an empty message.
    out.record.assign(read.bytes, 0);
    out.result = read.get(out.record.data());
    // The status belongs to the last export, so it must be queried before any other library call.
    // It is asked only when the result is non-zero and the record cannot tell by itself.
    out.answered = read.tellsInRecord || out.result == 0 || QueryStatus().code == 0;
    const char* base = reinterpret_cast<const char*>(out.record.data());
    out.message = std::string(
        FieldText(base + read.message.offset, static_cast<std::size_t>(read.message.width)));
    return out;
}

nlohmann::json RowsJson(const std::vector<RecordRow>& rows) {
    // Starting from an object makes an empty row list give {} instead of null.
    nlohmann::json group = nlohmann::json::object();
    for (const RecordRow& row : rows) {
        group[row.key] = row.value;
    }
    return group;
}

}  // namespace tq::tool
