// The toolkit beneath tqcard and tqbridge: the check of card texts, and the
// tools' own link, which must never hold a port while the library's context
// is open (the library here is the shared one, with its own link state, as
// in the programs).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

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
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        EXPECT_EQ(kCardTextFields[2 + i].bytes, texts[i] - 1) << kCardTextFields[2 + i].name;
        EXPECT_EQ(std::string(kCardTextFields[2 + i].name), "text" + std::to_string(i + 1));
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
