// Issued cards must stay usable for every later operation: whichever way a
// card was issued (in memory, by the simulator's card maker, through the
// reader), a type-and-password write, a read, a record and a read-back all
// work, and a card whose fields were left stuck is repaired by issuing it.

#include <cstring>
#include <functional>

#include "card/issuing.h"
#include "card/layout.h"
#include "config/constants.h"
#include "sim_fixture.h"
#include "tqsim/card.h"
#include "tqsim/issued_card.h"

namespace tq::testing {
namespace {

constexpr std::uint32_t kSerial = 20240001;
constexpr std::uint32_t kLow = 20240000;
constexpr std::uint32_t kHigh = 20249999;

// A card as issuing used to leave it: the header alone, so that the sector-2
// trailer holds no data length and no serial checksum.
Card HeaderOnlyCard() {
    Card card{};
    issuing::BlankCard(kSerial, card.data());
    std::uint8_t stored[issuing::kStoredHeaderBytes];
    EXPECT_TRUE(issuing::BuildStoredHeader(kLow, kHigh, stored));
    issuing::BuildHeaderTrailer(stored, 0, card.data() + BlockAt(trailer::HeaderLow));
    issuing::BuildHeaderTrailer(stored, 1, card.data() + BlockAt(trailer::HeaderHigh));
    return card;
}

class IssuingTest : public SimTest {
  protected:
    // Issues the card on the reader with the tool's own link, as tqcard does.
    void IssueThroughReader() {
        std::uint32_t serial = 0;
        ReaderResult result = 0;
        ASSERT_EQ(issuing::IssueCardThroughReader(kLow, kHigh, &serial, &result),
                  issuing::IssueResult::Issued)
            << "reader result " << result;
        EXPECT_EQ(serial, kSerial);
    }

    // The sequence an operator runs on a newly issued card.
    void ExpectUsable(const char* how) {
        SCOPED_TRACE(how);
        unsigned char type = 0xEE;
        ASSERT_EQ(TQReadCardType(&type), 0);
        EXPECT_EQ(type, 0);
        char password[11] = {};
        ASSERT_EQ(TQReadCardPassword(password), 0);
        char expected[11] = {};
        std::memcpy(expected, config::DefaultPassword, 6);
        EXPECT_EQ(std::memcmp(password, expected, 11), 0) << "the default password, nothing else";

        const char typed[11] = {'1', '2', '3', '4', '5', '6'};
        ASSERT_EQ(TQWriteCardTypeAndPassword(6, typed), 0);
        ASSERT_EQ(TQReadCard(), 0) << Message();
        ASSERT_EQ(TQGetCardType(&type), 0);
        EXPECT_EQ(type, 6);

        CardStruct record{};
        record.CardTypeCode = 2;
        std::memcpy(record.Password, "654321", 6);
        std::memcpy(record.PublishOperator, "clerk", 5);
        std::memcpy(record.PersonText1, "WANG WU", 7);
        record.PersonValue1 = 12.5;
        record.PersonNumber = 42;
        ASSERT_EQ(TQSetCardStruct(&record), 0) << Message();

        ASSERT_EQ(TQReadCard(), 0) << Message();
        ASSERT_EQ(TQWriteCard(), 0) << "an unchanged image writes back";
        PersonInfoRecord back{};
        ASSERT_EQ(TQGetCardPersonInfo(&back), 0) << back.StatusText;
        EXPECT_STREQ(back.PersonText1, "WANG WU");
        EXPECT_EQ(double{back.PersonValue1}, 12.5);
        EXPECT_EQ(int{back.PersonNumber}, 42);
        ASSERT_EQ(TQGetCardType(&type), 0);
        EXPECT_EQ(type, 2);
    }
};

TEST_F(IssuingTest, EveryWayOfIssuingLeavesAUsableCard) {
    struct Way {
        const char* name;
        std::function<void()> issue;
    };
    const Way ways[] = {
        {"in memory",
         [this] {
             Card card{};
             issuing::BlankCard(kSerial, card.data());
             ASSERT_TRUE(issuing::IssueCardImage(card.data(), kLow, kHigh));
             sim.InsertCard(card);
         }},
        {"the simulator's card maker, type 0",
         [this] {
             sim::CardBytes card{};
             std::string error;
             ASSERT_TRUE(sim::MakeIssuedCard(kSerial, kLow, kHigh, std::nullopt, "", &card, &error))
                 << error;
             sim.InsertCard(card);
         }},
        {"through the reader, a blank card",
         [this] {
             sim.InsertCard(sim::BlankCard(kSerial));
             IssueThroughReader();
         }},
        {"through the reader, a card with a record",
         [this] {
             CardRecipe recipe;
             recipe.serial = kSerial;
             recipe.low = kLow;
             recipe.high = kHigh;
             recipe.letter = 'a';
             recipe.password = "0000000000";
             recipe.publishOperator = "someone";
             recipe.data.assign(210, 0x5A);
             sim.InsertCard(BuildCard(recipe));
             IssueThroughReader();
         }},
    };
    OpenReader();
    for (const Way& way : ways) {
        way.issue();
        ExpectUsable(way.name);
    }
}

TEST_F(IssuingTest, ATypedCardFromTheCardMakerHasTheIssuedFields) {
    sim::CardBytes typed{};
    sim::CardBytes plain{};
    std::string error;
    ASSERT_TRUE(sim::MakeIssuedCard(kSerial, kLow, kHigh, 6, "", &typed, &error)) << error;
    ASSERT_TRUE(sim::MakeIssuedCard(kSerial, kLow, kHigh, std::nullopt, "", &plain, &error));
    // Only the type letter differs.
    EXPECT_EQ(typed[BlockAt(trailer::TypeAndPassword) + kTrailerGeneralByte], 'C');
    typed[BlockAt(trailer::TypeAndPassword) + kTrailerGeneralByte] = 0x69;
    EXPECT_EQ(typed, plain);
}

TEST_F(IssuingTest, IssuingRepairsACardLeftStuck) {
    sim.InsertCard(HeaderOnlyCard());
    OpenReader();
    // How the card got stuck: a type on a card whose sector 2 never held the
    // serial checksum, which a typed card's read demands.
    const char typed[11] = {'1', '2', '3', '4', '5', '6'};
    ASSERT_EQ(TQWriteCardTypeAndPassword(6, typed), 0);
    EXPECT_EQ(TQReadCard(), 3);
    EXPECT_EQ(TQClearCard(), 4) << "nothing was read, so nothing can be cleared";

    const std::uint32_t writesBefore = RequestCount(0xE4);
    IssueThroughReader();
    EXPECT_EQ(RequestCount(0xE4) - writesBefore, std::size(issuing::kIssuedTrailers));
    const Card issued = OnCard();
    ExpectUsable("repaired");
    ASSERT_EQ(TQReadCard(), 0);
    ASSERT_EQ(TQClearCard(), 0);
    // Issuing left the type trailer exactly as a clear leaves it.
    const Card cleared = OnCard();
    EXPECT_EQ(std::memcmp(&cleared[BlockAt(trailer::TypeAndPassword)],
                          &issued[BlockAt(trailer::TypeAndPassword)], 16),
              0);
}

TEST_F(IssuingTest, IssuingStopsBeforeWritingWhenTheSerialIsOutsideTheRange) {
    const Card stuck = HeaderOnlyCard();
    sim.InsertCard(stuck);
    OpenReader();
    std::uint32_t serial = 0;
    ReaderResult result = 0;
    EXPECT_EQ(issuing::IssueCardThroughReader(kSerial + 1, kHigh, &serial, &result),
              issuing::IssueResult::OutOfRange);
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(RequestCount(0xE4), 0u);
    EXPECT_EQ(OnCard(), stuck);
}

}  // namespace
}  // namespace tq::testing
