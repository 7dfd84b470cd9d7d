#include "card/data1_writer.h"

#include <cstring>

#include "card/layout.h"
#include "card/records.h"
#include "crypto/data1_checksum.h"

namespace tq::data1 {
namespace {

struct Field {
    const std::string Data1Fields::*text;
    int offset;
    int width;
    const char* name;
};

constexpr Field kFields[] = {
    {&Data1Fields::Text1, 24, 21, "text 1"},  {&Data1Fields::Text2, 45, 31, "text 2"},
    {&Data1Fields::Text3, 76, 31, "text 3"},  {&Data1Fields::Text4, 107, 3, "text 4"},
    {&Data1Fields::Text5, 110, 21, "text 5"}, {&Data1Fields::Text6, 131, 31, "text 6"},
    {&Data1Fields::Text7, 162, 31, "text 7"}, {&Data1Fields::Text8, 193, 31, "text 8"},
};

}  // namespace

const char* BuildStoredRecord(const Data1Fields& fields, std::uint8_t* stored) {
    std::memset(stored, 0, kRecordBytes);
    for (const Field& field : kFields) {
        const std::string& text = fields.*(field.text);
        if (text.size() > static_cast<std::size_t>(field.width - 1)) {
            return field.name;  // the caller reports which text is too long
        }
        std::memcpy(stored + field.offset, text.data(), text.size());
    }
    StoreU32(stored, kRecordBytes);
    stored[10] = 1;
    stored[11] = fields.HeadValue;
    stored[224] = fields.Byte;
    std::memcpy(stored + 225, fields.Trailing, sizeof fields.Trailing);
    SealStoredRecord(stored, kRecordBytes);
    return nullptr;
}

void SealStoredRecord(std::uint8_t* stored, std::uint32_t capacity) {
    std::uint32_t end = Data1BodyEnd(LoadU32(stored));
    if (end > capacity) {
        end = capacity;
    }
    const std::uint32_t begin = 24;
    StoreU32(stored + 12, end > begin ? Data1Checksum(stored + begin, end - begin) : 0);
}

}  // namespace tq::data1
