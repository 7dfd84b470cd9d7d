/*
 * Builds a stored data-1 record from its fields and seals it with the body checksum.
 * BuildStoredRecord seals last, because the seal reads the record's length and sums the finished
 * body. Whoever changes the length or body bytes afterwards has to call SealStoredRecord again.
 */
#include "card/data1_writer.h"

#include <cstring>
#include <iterator>

#include "card/layout.h"
#include "card/record_format.h"
#include "crypto/data1_checksum.h"

namespace tq::data1 {
namespace {

const char* const kTextNames[] = {"text 1", "text 2", "text 3", "text 4",
                                  "text 5", "text 6", "text 7", "text 8"};
// Entry i is placed by kData1Texts[i], so the order must match that table; the assert below proves
// only equal counts.
const std::string Data1Fields::*const kTexts[] = {
    &Data1Fields::Text1, &Data1Fields::Text2, &Data1Fields::Text3, &Data1Fields::Text4,
    &Data1Fields::Text5, &Data1Fields::Text6, &Data1Fields::Text7, &Data1Fields::Text8,
};
static_assert(std::size(kTexts) == std::size(kData1Texts));

}  // namespace

const char* BuildStoredRecord(const Data1Fields& fields, std::uint8_t* stored) {
    std::memset(stored, 0, kRecordBytes);
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
        const std::string& text = fields.*(kTexts[i]);
        const RecordText& field = kData1Texts[i];
        // One byte of each field is kept for the terminator: a width of 21 takes 20 bytes. A
        // refusal leaves the record partly filled and unsealed.
        if (text.size() > static_cast<std::size_t>(field.width - 1)) {
            return kTextNames[i];  // the caller reports which text is too long
        }
        std::memcpy(stored + field.offset, text.data(), text.size());
    }
    StoreU32(stored, kRecordBytes);
    stored[kData1FormatMarkerOffset] = 1;
    stored[kData1HeadValueOffset] = fields.HeadValue;
    stored[kData1ByteOffset] = fields.Byte;
    std::memcpy(stored + kData1MessageOffset, fields.Trailing, sizeof fields.Trailing);
    SealStoredRecord(stored, kRecordBytes);
    return nullptr;
}

void SealStoredRecord(std::uint8_t* stored, std::uint32_t capacity) {
    std::uint32_t end = Data1BodyEnd(LoadU32(stored));
    if (end > capacity) {
        end = capacity;
    }
    const std::uint32_t begin = kData1BodyOffset;
    // An empty body, as with a record length of 24 or less, stores 0 without computing a checksum.
    StoreU32(stored + kData1BodyChecksumOffset,
             end > begin ? Data1Checksum(stored + begin, end - begin) : 0);
}

}  // namespace tq::data1
