// tqcard as an operator at the counter meets it: newly issued and stuck
// cards, what a failure means, and the same JSON document for every command.

#include <cstring>

#include "tqcard_fixture.h"
#include "tqsim/issued_card.h"

namespace tq::tool {
namespace {

// The header alone, as cards used to be issued: sector 2 holds no data
// length and no serial checksum.
sim::CardBytes HeaderOnlyCard() {
    sim::CardBytes card{};
    issuing::BlankCard(kSerial, card.data());
    std::uint8_t stored[issuing::kStoredHeaderBytes];
    EXPECT_TRUE(issuing::BuildStoredHeader(kLow, kHigh, stored));
    issuing::BuildHeaderTrailer(stored, 0, card.data() + 16 * trailer::HeaderLow);
    issuing::BuildHeaderTrailer(stored, 1, card.data() + 16 * trailer::HeaderHigh);
    return card;
}

// The first steps on a new card, one session.
const char* const kFirstSteps =
    "write-type-password 6 123456\n"
    "read\n"
    "person set --type 2 --text1 张三 --number 7\n"
    "read\n"
    "person get\n";

TEST_F(TqcardTest, ANewCardTakesATypeThenARecord) {
    sim::CardBytes card{};
    std::string error;
    ASSERT_TRUE(sim::MakeIssuedCard(kSerial, kLow, kHigh, std::nullopt, "", &card, &error));
    sim.InsertCard(card);
    const ToolRun run = Tqcard({"--json", "script", "-"}, kFirstSteps);
    ASSERT_EQ(run.exitCode, 0) << Explain(run);
    const auto docs = run.Json();
    ASSERT_EQ(docs.size(), 5U);
    EXPECT_EQ(docs[4]["record"]["text1"], "张三");
    EXPECT_EQ(docs[4]["record"]["number"], 7);
}

TEST_F(TqcardTest, IssueRepairsACardLeftStuck) {
    sim.InsertCard(HeaderOnlyCard());
    ASSERT_EQ(Tqcard({"write-type-password", "6", "123456"}).exitCode, 0);
    const ToolRun stuck = Tqcard({"--json", "read"});
    ASSERT_EQ(stuck.exitCode, 1) << Explain(stuck);
    EXPECT_EQ(stuck.Json().at(0)["status"], 3);

    const ToolRun issue =
        Tqcard({"issue", "--range", std::to_string(kLow) + "-" + std::to_string(kHigh)});
    ASSERT_EQ(issue.exitCode, 0) << Explain(issue);
    EXPECT_NE(issue.out.find("type 0"), std::string::npos) << Explain(issue);
    const ToolRun trailerType = Tqcard({"--json", "trailer-type"});
    EXPECT_EQ(trailerType.Json().at(0)["type"], 0);

    const ToolRun run = Tqcard({"--json", "script", "-"}, kFirstSteps);
    ASSERT_EQ(run.exitCode, 0) << Explain(run);
    EXPECT_EQ(run.Json().at(4)["record"]["text1"], "张三");
}

}  // namespace
}  // namespace tq::tool
