// The toolkit beneath tqcard and tqbridge: the check of card texts, and the
// tools' own link, which must never hold a port while the library's context
// is open (the library here is the shared one, with its own link state, as
// in the programs).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <tqcardreader.h>

#include "card_text.h"
#include "link_access.h"
#include "record_views.h"
#include "tqsim/simulator.h"

namespace tq::tool {
namespace {

TEST(CardTextCheckTest, ChecksZeroBytesGbkAndTheFieldWidth) {
    struct Case {
        std::string utf8;
        std::size_t maxBytes;
        CardTextProblem problem;
        std::string gbk;  // when it fits
    };
    const Case cases[] = {
        {"", 10, CardTextProblem::None, ""},
        {"1234567890", 10, CardTextProblem::None, "1234567890"},
        {"12345678901", 10, CardTextProblem::TooLong, ""},
        {"张三", 4, CardTextProblem::None, "\xD5\xC5\xC8\xFD"},
        {"张三", 3, CardTextProblem::TooLong, ""},  // a Chinese character takes 2
        {std::string("a\0b", 3), 10, CardTextProblem::ZeroByte, ""},
        {"\xFF\xFE", 10, CardTextProblem::NotGbk, ""},  // not UTF-8
        {"😀", 10, CardTextProblem::NotGbk, ""},         // outside GBK
    };
    for (const Case& c : cases) {
        const CardTextCheck check = CheckCardText(c.utf8, c.maxBytes);
        EXPECT_EQ(check.problem, c.problem) << c.utf8;
        if (c.problem == CardTextProblem::None) {
            ASSERT_TRUE(check.gbk) << c.utf8;
            EXPECT_EQ(*check.gbk, c.gbk);
        }
    }
}

TEST(RecordViewsTest, TheCounterFieldsTakeTheLibrarysWidthsLessTheirZero) {
    // The page and the bridge's checks both read this table.
    EXPECT_EQ(kCardTextFields[0].bytes, sizeof(CardStruct::Password));
    EXPECT_EQ(kCardTextFields[1].bytes, sizeof(CardStruct::PublishOperator));
    const std::size_t texts[] = {sizeof(CardStruct::PersonText1), sizeof(CardStruct::PersonText2),
                                 sizeof(CardStruct::PersonText3), sizeof(CardStruct::PersonText4),
                                 sizeof(CardStruct::PersonText5), sizeof(CardStruct::PersonText6),
                                 sizeof(CardStruct::PersonText7)};
    // The form writes the texts under the keys the person record is shown by,
    // which is how the page fills the form from a read.
    const std::vector<RecordRow> rows = PersonRows(PersonInfoRecord{});
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        EXPECT_EQ(kCardTextFields[2 + i].bytes, texts[i] - 1) << kCardTextFields[2 + i].name;
        EXPECT_EQ(rows[i].key, kCardTextFields[2 + i].name);
    }
    // A write's body holds the type and the form's texts, then the record's other fields.
    std::vector<std::string> body = {"type"};
    for (const CardTextField& field : kCardTextFields) {
        body.emplace_back(field.name);
    }
    for (std::size_t i = std::size(texts); i < rows.size(); ++i) {
        body.push_back(rows[i].key);
    }
    EXPECT_EQ(PersonInputFields(), body);
}

TEST(RecordViewsTest, EachFieldShowsItsTypeInJsonAndText) {
    PersonInfoRecord person{};
    std::memcpy(person.PersonText1, "\xD5\xC5\xC8\xFD", 4);  // 张三 in GBK
    person.PersonValue1 = 12.5;
    person.PersonValue2 = -3.25;
    person.PersonNumber = -42;
    Data1Record data1{};
    std::memcpy(data1.Data1Text8, "abc", 3);
    data1.Data1Byte = 200;
    data1.HeadValue = 3;
    data1.ErrorFlag = 0x80000001u;
    struct Case {
        const std::vector<RecordRow> rows;
        std::size_t row;
        std::string key;
        nlohmann::json value;
        std::string text;
    };
    const Case cases[] = {
        {PersonRows(person), 0, "text1", "张三", "\"张三\""},
        {PersonRows(person), 1, "text2", "", "\"\""},
        {PersonRows(person), 7, "value1", 12.5, "12.5"},
        {PersonRows(person), 8, "value2", -3.25, "-3.25"},
        {PersonRows(person), 9, "number", -42, "-42"},  // signed
        {Data1Rows(data1), 7, "text8", "abc", "\"abc\""},
        {Data1Rows(data1), 8, "byte", 200, "200"},  // unsigned
        {Data1Rows(data1), 9, "head_value", 3, "3"},
    };
    for (const Case& c : cases) {
        ASSERT_LT(c.row, c.rows.size()) << c.key;
        const RecordRow& row = c.rows[c.row];
        EXPECT_EQ(row.key, c.key);
        EXPECT_EQ(row.value.dump(), c.value.dump()) << c.key;
        EXPECT_EQ(row.text, c.text) << c.key;
    }
    EXPECT_EQ(PersonRows(person).size(), 10u);
    EXPECT_EQ(Data1Rows(data1).size(), 10u);
    // A flag wider than a byte keeps all its bits.
    EXPECT_EQ(FieldJson(kData1FlagFields[0], &data1).dump(), "2147483649");
}

TEST(RecordViewsTest, EveryKindOfRecordButNoneIsShownThroughARead) {
    for (const DataRecordKind& kind : kDataRecordKinds) {
        const RecordView* view = ViewOf(kind.record);
        EXPECT_EQ(view == nullptr, kind.record == DataRecord::None) << kind.name;
        if (view != nullptr) {
            // The rows are fields of the struct that read fills.
            for (const RecordField& field : view->fields) {
                EXPECT_LE(static_cast<std::size_t>(field.offset + field.width), view->read->bytes)
                    << kind.name << " " << field.key;
            }
        }
    }
}

class OwnLinkTest : public ::testing::Test {
  protected:
    sim::Simulator sim{Options()};

    static sim::Options Options() {
        sim::Options options;
        options.baud = 0;  // no wire pacing
        return options;
    }
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        setenv("TQCARD_COM5", sim.SlavePath().c_str(), 1);
        setenv("TQCARD_COM6", "/nonexistent/tq-toolkit-test", 1);
    }
    void TearDown() override {
        TQClose();
        sim.Stop();
        unsetenv("TQCARD_COM5");
        unsetenv("TQCARD_COM6");
    }
};

constexpr link::OwnLinkOptions kUntraced{.trace = false};

TEST_F(OwnLinkTest, NeverOpensWhileTheLibraryHoldsAContext) {
    // A context on a port that did not open holds no port, so only the
    // toolkit's own rule can refuse the simulator's port here.
    EXPECT_NE(TQOpen(6, 115200), 1);
    ASSERT_TRUE(link::LibraryHoldsContext());
    EXPECT_FALSE(link::OpenOwnLink(PortAt(5, 115200), kUntraced))
        << "the own link opened beside a library context";
    TQClose();
    ASSERT_FALSE(link::LibraryHoldsContext());
    ASSERT_TRUE(link::OpenOwnLink(PortAt(5, 115200), kUntraced));
    EXPECT_EQ(link::ProbeStationOne(), reader_result::Success);
    link::CloseOwnLink(PortAt(5, 115200), kUntraced);
}

TEST_F(OwnLinkTest, RunsWithTheLibraryClosedAndLetsThePortGo) {
    ASSERT_EQ(TQOpen(5, 115200), 1) << "the library did not open the simulator's port";
    bool ran = false;
    EXPECT_TRUE(link::RunOnOwnLink(PortAt(5, 115200), kUntraced, [&] {
        ran = true;
        EXPECT_FALSE(link::LibraryHoldsContext()) << "both links open at once";
        EXPECT_EQ(link::ProbeStationOne(), reader_result::Success);
    }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(link::LibraryHoldsContext()) << "the caller reopens the library, not the toolkit";
    // The own link let the port go: the library opens it again.
    EXPECT_EQ(TQOpen(5, 115200), 1);
}

TEST_F(OwnLinkTest, APortThatWillNotOpenRunsNothing) {
    bool ran = false;
    EXPECT_FALSE(link::RunOnOwnLink(PortAt(6, 115200), kUntraced, [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tq::tool
