// Which record a card's data area holds: the rule the programs report by,
// held against the library's own record reads.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "card/card_format.h"
#include "card/data_record.h"
#include "card/record_codec.h"
#include "card/record_format.h"
#include "card_builder.h"

namespace tq {

// Failures name the record, not its byte.
void PrintTo(DataRecord record, std::ostream* out) {
    *out << DataRecordName(record);
}

namespace {

using testing::BuildCard;
using testing::CardRecipe;

// Fields other than these two stay zero, so a row depends only on the length and the marker.
CardHead Head(std::uint32_t recordLength, std::uint8_t marker) {
    CardHead head{};
    head.RecordLength = recordLength;
    head.FormatMarker = marker;
    return head;
}

// type is the decoded type code, not the letter stored on the card; name appears in the failure
// text.
struct ReadsCase {
    const char* name;
    std::uint8_t type;
    CardHead head;
    DataRecord expected;
};

// The rows pin the order of the decisions. Type 0 gives None even with a data-1 head. Next, a head
// with both the exact length and marker 1 overrides the type, so type 15 becomes Data1 instead of
// Lost. Only then does the type decide, and the rows sit on the edges of the value ranges: 6 and 9
// are in, 10 is out, 106 and 109 are in, 105 and 110 are out.
TEST(DataRecordForReads, TypeZeroFirstThenTheData1HeadThenTheType) {
    const CardHead none{};
    const CardHead data1 = Head(kData1RecordBytes, 1);
    const ReadsCase cases[] = {
        {"type 0 with a data-1 head", 0, data1, DataRecord::None},
        {"type 0", 0, none, DataRecord::None},
        {"type 1 with a data-1 head", 1, data1, DataRecord::Data1},
        {"person type with a data-1 head", 2, data1, DataRecord::Data1},
        {"lost type with a data-1 head", 15, data1, DataRecord::Data1},
        {"marker 2 is no data-1 head", 1, Head(kData1RecordBytes, 2), DataRecord::None},
        {"length 280 is no data-1 head", 1, Head(kData1RecordBytes + 1, 1), DataRecord::None},
        {"marker 2 leaves the type to decide", 5, Head(kData1RecordBytes, 2), DataRecord::Person},
        {"type 2", 2, none, DataRecord::Person},
        {"type 5", 5, none, DataRecord::Person},
        {"type 4", 4, none, DataRecord::None},
        {"type 6", 6, none, DataRecord::Values},
        {"type 9", 9, none, DataRecord::Values},
        {"type 10", 10, none, DataRecord::None},
        {"type 105", 105, none, DataRecord::None},
        {"type 106", 106, none, DataRecord::Values},
        {"type 109", 109, none, DataRecord::Values},
        {"type 110", 110, none, DataRecord::None},
        {"type 11", 11, none, DataRecord::None},
        {"type 15", 15, none, DataRecord::Lost},
    };
    for (const ReadsCase& c : cases) {
        EXPECT_EQ(DataRecordForReads(c.type, c.head), c.expected) << c.name;
    }
}

// Every type the rule gives a person record, values, a lost card or none is
// one the library's person read treats so: an empty data area is a record
// of the wrong length, a lost card, or an invalid one.
TEST(DataRecordForReads, AgreesWithThePersonReadForEveryType) {
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the
    // loop.
    for (int type = 0; type < 256; ++type) {
        const auto code = static_cast<std::uint8_t>(type);
        std::uint8_t work[kRecordWorkBytes] = {};
        PersonInfoRecord record{};
        // The data length passed is 0. A type that expects a record must therefore fail with -1,
        // while lost and invalid cards need no data and return 0 with just their status text.
        const std::int16_t result =
            DecodePersonRecord(nullptr, code, work, 0, reinterpret_cast<std::uint8_t*>(&record));
        const std::string status(record.StatusText);
        // An empty head has neither the data-1 length nor its marker, so the type alone decides
        // here.
        switch (DataRecordForReads(code, CardHead{})) {
            // With no data the person read answers alike for both kinds, so this test cannot tell
            // them apart; the table test above does.
            case DataRecord::Person:
            case DataRecord::Values:
                EXPECT_EQ(result, -1) << type;
                EXPECT_EQ(status, record_text::CardDataError) << type;
                break;
            case DataRecord::Lost:
                EXPECT_EQ(result, 0) << type;
                EXPECT_EQ(status, record_text::CardLost) << type;
                break;
            case DataRecord::None:
                EXPECT_EQ(result, 0) << type;
                EXPECT_EQ(status, record_text::InvalidCard) << type;
                break;
            case DataRecord::Data1:
                ADD_FAILURE() << "an empty head made a data-1 record for type " << type;
                break;
        }
    }
}

// Builds a data area whose first four bytes state the data-1 length, whatever its real size.
// length must be at least 4 for that store, and the marker at offset 10 needs at least 11 bytes; a
// shorter area goes without it.
std::vector<std::uint8_t> Data1Head(std::size_t length, std::uint8_t marker) {
    std::vector<std::uint8_t> data(length, 0x33);
    StoreU32(data.data(), kData1RecordBytes);
    if (length > 10) {
        data[10] = marker;
    }
    return data;
}

// Unlike ReadsCase, a row describes a whole card, so the header, the checksum and the stored
// length take part in the outcome as well.
struct CardCase {
    const char* name;
    CardRecipe recipe;
    DataRecord expected;
};

// Sets only the letter and the data; the serial, its range and the rest keep the defaults of
// CardRecipe, which the special cases below then change.
CardRecipe Recipe(char letter, std::vector<std::uint8_t> data) {
    CardRecipe recipe;
    recipe.letter = letter;
    recipe.data = std::move(data);
    return recipe;
}

// Each recipe is built into a card image, decoded, and only then asked for its record. A matching
// type is not enough: letter a, type 2, is a person record at kStoredPersonInfoBytes, but None at
// the length of the values. A data-1 head is accepted on its first 11 bytes, without the full
// record behind it.
TEST(DataRecordOnCard, HoldsARecordOnlyOnAReadableCardAtItsLength) {
    const std::vector<std::uint8_t> person(kStoredPersonInfoBytes, 0x44);
    const std::vector<std::uint8_t> values(kPersonValuesBytes, 0x55);
    CardRecipe outside = Recipe('a', person);
    // One past the upper bound of the range, the nearest serial the header must refuse.
    outside.serial = outside.high + 1;
    CardRecipe copied = Recipe('a', person);
    // The card's own serial is left alone, so the header still fits and only the checksum made for
    // a different serial can give the copy away.
    copied.checksumSerial = copied.serial + 1;
    // Bytes behind the data length are no part of the head.
    CardRecipe cutHead = Recipe('A', Data1Head(32, 1));
    // The area holds 32 bytes with a marker at offset 10, but a stored length of 10 covers offsets
    // 0 to 9 only. The 11-byte row below is the shortest that still counts.
    cutHead.storedLength = 10;
    const CardCase cases[] = {
        {"person record, type 2", Recipe('a', person), DataRecord::Person},
        {"person record, type 5", Recipe('B', person), DataRecord::Person},
        {"person type at the values' length", Recipe('a', values), DataRecord::None},
        {"values, type 6", Recipe('C', values), DataRecord::Values},
        {"values, type 106", Recipe('d', values), DataRecord::Values},
        {"values, type 109", Recipe('G', values), DataRecord::Values},
        {"values type at the person length", Recipe('C', person), DataRecord::None},
        {"values at type 110", Recipe('g', values), DataRecord::None},
        {"person record at type 4", Recipe('b', person), DataRecord::None},
        {"lost card", Recipe('h', person), DataRecord::None},
        {"type 11", Recipe('S', person), DataRecord::None},
        {"empty data area", Recipe('a', {}), DataRecord::None},
        {"data-1 record", Recipe('A', Data1Head(kData1RecordBytes, 1)), DataRecord::Data1},
        {"data-1 head on a person type", Recipe('a', Data1Head(kData1RecordBytes, 1)),
         DataRecord::Data1},
        {"data-1 head of 11 bytes", Recipe('A', Data1Head(11, 1)), DataRecord::Data1},
        {"data-1 head cut at its marker", cutHead, DataRecord::None},
        {"data-1 head with marker 2", Recipe('A', Data1Head(kData1RecordBytes, 2)),
         DataRecord::None},
        {"data-1 head on type 0", Recipe('i', Data1Head(kData1RecordBytes, 1)), DataRecord::None},
        {"serial outside the header's range", outside, DataRecord::None},
        {"sector 2 copied from another card", copied, DataRecord::None},
    };
    // One cipher decodes every card; without it no row could be judged, hence the ASSERT.
    const auto cipher = MakeHeaderCipher();
    ASSERT_NE(cipher, nullptr);
    for (const CardCase& c : cases) {
        const testing::Card card = BuildCard(c.recipe);
        const CardFields fields = DecodeCardFields(card.data(), cipher.get());
        EXPECT_EQ(DataRecordOnCard(card.data(), fields), c.expected) << c.name;
    }
}

// Pins the exact texts, so renaming a record shows up here and not first in what is reported.
TEST(DataRecordName, EachRecordHasItsOwnStableName) {
    // The expected names are std::string so that the comparison is by content and not by pointer.
    const std::pair<DataRecord, std::string> names[] = {
        {DataRecord::None, "none"},     {DataRecord::Person, "person"},
        {DataRecord::Values, "values"}, {DataRecord::Data1, "data-1"},
        {DataRecord::Lost, "lost"},
    };
    for (const auto& [record, name] : names) {
        EXPECT_EQ(DataRecordName(record), name);
    }
}

}  // namespace
}  // namespace tq
