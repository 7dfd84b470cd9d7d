// The card image: reading with its proofs, the accessors, the write, and
// the direct trailer operations, against the simulated reader.

#include <cstring>

#include "api/card_access.h"
#include "api/context.h"
#include "card/issuing.h"
#include "card/layout.h"
#include "config/constants.h"
#include "crypto/checksum.h"
#include "sim_fixture.h"

namespace tq::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// strnlen stops at the field width, so a field filled to its last byte needs no terminator:
// "operator-01" is 11 characters and fills the 11-byte buffer it is read into.
std::string Text(const char* bytes, std::size_t width) {
    return std::string(bytes, strnlen(bytes, width));
}

// The cast wraps the values mod 256: Pattern(40, 1) starts 1, 8, 15 and its last byte is 1 + 7 *
// 39 = 274, stored as 18.
Bytes Pattern(std::size_t length, std::uint8_t seed) {
    Bytes data(length);
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = static_cast<std::uint8_t>(seed + 7 * i);
    }
    return data;
}

// The baseline that many tests copy and then vary in a field or two. The serial and its range come
// from the defaults of CardRecipe.
CardRecipe GenuineCard() {
    CardRecipe recipe;
    recipe.letter = 'a';  // type 2
    recipe.password = "1234567890";
    recipe.publishOperator = "operator-01";
    recipe.data = Pattern(40, 1);
    return recipe;
}

class CardTest : public SimTest {};

TEST_F(CardTest, GenuineCardReadsFieldByField) {
    Insert(GenuineCard());
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    EXPECT_EQ(Message(), "操作成功！");
    EXPECT_EQ(RequestCount(0xED), 1u);

    unsigned int serial = 0;
    unsigned char type = 0;
    char password[11];
    char op[11];
    EXPECT_EQ(TQGetSerial(&serial), 0);
    EXPECT_EQ(serial, 0x01020304u);
    EXPECT_EQ(TQGetCardType(&type), 0);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(TQGetPassword(password), 0);
    EXPECT_EQ(Text(password, 11), "1234567890");
    EXPECT_EQ(TQGetPublishOperator(op), 0);
    EXPECT_EQ(Text(op, 11), "operator-01");
    EXPECT_EQ(CurrentContext->Image.DataLength, 40);
    EXPECT_EQ(Bytes(CurrentContext->Image.DataArea, CurrentContext->Image.DataArea + 40),
              Pattern(40, 1));
    EXPECT_EQ(RequestCount(0xED), 1u);  // the getters answered from the image
}

TEST_F(CardTest, IssuedCardReadsAsGenuineTypeZero) {
    std::uint8_t card[1024];
    issuing::BlankCard(77, card);
    ASSERT_TRUE(issuing::IssueCardImage(card, 50, 100));
    sim::CardBytes bytes;
    std::memcpy(bytes.data(), card, 1024);
    sim.InsertCard(bytes);
    OpenReader();
    EXPECT_EQ(TQReadCard(), 0);
    // The preset 0xEE differs from the expected type 0, so a getter that left its output alone
    // would be noticed.
    unsigned char type = 0xEE;
    EXPECT_EQ(TQGetCardType(&type), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(CurrentContext->Image.CardSerial, 77u);
}

TEST_F(CardTest, IssuingThroughTheReaderWritesTheLibrarysTrailers) {
    sim.InsertCard(sim::BlankCard(5000));
    OpenReader();
    std::uint32_t serial = 0;
    ReaderResult result = 0;
    // Serial 5000 is outside 6000 to 7000: the serial is still reported, but no trailer is written
    // (0xE4 count 0). The second range ends at 5000 itself, so the upper bound counts as inside.
    EXPECT_EQ(issuing::IssueCardThroughReader(6000, 7000, &serial, &result),
              issuing::IssueResult::OutOfRange);
    EXPECT_EQ(serial, 5000u);
    EXPECT_EQ(RequestCount(0xE4), 0u);
    EXPECT_EQ(issuing::IssueCardThroughReader(4000, 5000, &serial, &result),
              issuing::IssueResult::Issued);
    EXPECT_EQ(RequestCount(0xE4), 7u);
    EXPECT_EQ(TQReadCard(), 0);
}

TEST_F(CardTest, TypeZeroCardLoadsOnlySerialAndType) {
    CardRecipe recipe = GenuineCard();
    recipe.letter = 'i';
    Insert(recipe);
    OpenReader();
    ASSERT_EQ(TQSetPublishOperator("kept"), 6);
    ASSERT_EQ(TQReadCard(), 0);
    const CardImage& image = CurrentContext->Image;
    EXPECT_EQ(image.CardType, 0);
    EXPECT_EQ(image.CardSerial, recipe.serial);
    EXPECT_EQ(image.DataLength, 0);
    EXPECT_EQ(image.Password[0], 0);
    EXPECT_EQ(image.PublishOperator[0], 0);  // not read: a new context's empty operator
    std::uint8_t area[16];
    // length goes in as the capacity of area and comes back as the stored length. An empty data
    // area is a success with length 0, not an error.
    std::uint16_t length = sizeof area;
    EXPECT_EQ(GetDataArea(*CurrentContext, length, area), 0);
    EXPECT_EQ(length, 0);
}

struct RefusedCase {
    const char* name;
    CardRecipe recipe;
};

// Each case starts from the genuine card and spoils one property, so a refusal can be put down to
// that property alone.
std::vector<RefusedCase> RefusedCards() {
    std::vector<RefusedCase> cases;
    CardRecipe below = GenuineCard();
    // One step outside the range: SerialsAtEitherEndOfTheRangeAreAccepted takes 0x01000000 and
    // 0x01FFFFFF as the ends, so this serial is 0x00FFFFFF and the next case has 0x02000000.
    below.serial = below.low - 1;
    cases.push_back({"serial below the range", below});
    CardRecipe above = GenuineCard();
    above.serial = above.high + 1;
    cases.push_back({"serial above the range", above});
    CardRecipe letter = GenuineCard();
    letter.letter = 'x';
    cases.push_back({"letter without a row", letter});
    CardRecipe copied = GenuineCard();
    copied.checksumSerial = 0x01020305;  // sector-2 key B of another card
    cases.push_back({"length field from another card", copied});
    CardRecipe tooLong = GenuineCard();
    tooLong.storedLength = 751;
    cases.push_back({"stored length 751", tooLong});
    return cases;
}

TEST_F(CardTest, CardsThatAreNotGenuineAreRefused) {
    OpenReader();
    for (const RefusedCase& c : RefusedCards()) {
        Insert(c.recipe);
        EXPECT_EQ(TQReadCard(), 3) << c.name;
        EXPECT_EQ(Message(), "无效卡！") << c.name;
        // A serial of 0 marks the image as not loaded, so a refused card must not leave its serial
        // behind, whichever check failed.
        EXPECT_EQ(CurrentContext->Image.CardSerial, 0u) << c.name;
        EXPECT_EQ(CurrentContext->Image.DataLength, 0) << c.name;
    }

    Card forged = BuildCard(GenuineCard());
    // Key B of blocks 3 and 7 carries the two halves of the encrypted header. One flipped bit is
    // enough for the card to be refused with the same status 3.
    forged[KeyBAt(7) + 2] ^= 0x40;  // a header not made with the header key
    sim.InsertCard(forged);
    EXPECT_EQ(TQReadCard(), 3);
}

TEST_F(CardTest, SerialsAtEitherEndOfTheRangeAreAccepted) {
    OpenReader();
    for (std::uint32_t serial : {0x01000000u, 0x01FFFFFFu}) {
        CardRecipe recipe = GenuineCard();
        recipe.serial = serial;
        Insert(recipe);
        EXPECT_EQ(TQReadCard(), 0) << serial;
    }
}

TEST_F(CardTest, FailedReadKeepsWhatItStoredBeforeTheFailingCheck) {
    CardRecipe recipe = GenuineCard();
    // The length field is bound to serial 99 rather than to the card's own, so the read stops
    // halfway. The image is not wiped on this path, but its serial stays 0, as
    // CardsThatAreNotGenuineAreRefused shows.
    recipe.checksumSerial = 99;
    Insert(recipe);
    OpenReader();
    EXPECT_EQ(TQReadCard(), 3);
    EXPECT_EQ(CurrentContext->Image.CardType, 2);  // stored before the check
    EXPECT_EQ(Text(CurrentContext->Image.Password, 11), "1234567890");
    EXPECT_EQ(CurrentContext->Image.PublishOperator[0], 0);  // stored after it
}

TEST_F(CardTest, LettersHAndS) {
    OpenReader();
    CardRecipe lost = GenuineCard();
    lost.letter = 'h';
    Insert(lost);
    unsigned char type = 0;
    EXPECT_EQ(TQReadCard(), 0);
    EXPECT_EQ(TQGetCardType(&type), 0);
    EXPECT_EQ(type, 15);
    type = 0xEE;
    EXPECT_EQ(TQReadCardType(&type), 3);
    EXPECT_EQ(type, 0xEE);

    CardRecipe special = GenuineCard();
    // Letter 'S' reads as type 11 but cannot be written back: TQWriteCard gives 8 after the header
    // trailers are read and before the first 0xF2 chunk, so the card stays byte for byte the same.
    special.letter = 'S';
    Insert(special);
    EXPECT_EQ(TQReadCard(), 0);
    EXPECT_EQ(TQGetCardType(&type), 0);
    EXPECT_EQ(type, 11);
    const Card before = OnCard();
    sim.ClearLog();
    EXPECT_EQ(TQWriteCard(), 8);
    EXPECT_EQ(Message(), "卡数据错误！");
    EXPECT_EQ(RequestCount(0xE3), 2u);  // both header trailers were read first
    EXPECT_EQ(RequestCount(0xF2), 0u);
    EXPECT_EQ(OnCard(), before);
}

TEST_F(CardTest, GetterReadsLazilyAndLeavesItsOutputAloneOnFailure) {
    Insert(GenuineCard());
    OpenReader();
    unsigned int serial = 0;
    EXPECT_EQ(TQGetSerial(&serial), 0);
    EXPECT_EQ(serial, 0x01020304u);
    EXPECT_EQ(RequestCount(0xED), 1u);

    // Closing and opening again drops the loaded image; otherwise the getter would answer from it
    // and not notice the missing card.
    TQClose();
    OpenReader();
    sim.RemoveCard();
    char password[11];
    std::memset(password, 'z', sizeof password);
    EXPECT_EQ(TQGetPassword(password), 3);  // the whole-card read failed: 246
    EXPECT_EQ(password[0], 'z');
    EXPECT_EQ(password[10], 'z');
}

TEST_F(CardTest, SettersNeedALoadedImageAndSendNothing) {
    OpenReader();
    EXPECT_EQ(TQSetCardType(2), 6);
    EXPECT_EQ(Message(), "没有数据！");
    EXPECT_EQ(TQSetPassword("x"), 6);
    EXPECT_EQ(TQSetPublishOperator("x"), 6);
    std::uint8_t byte = 1;
    EXPECT_EQ(SetDataArea(*CurrentContext, 1, &byte), 6);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(CardTest, TextsAreCutToTheirFields) {
    Insert(GenuineCard());
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    char out[12];

    EXPECT_EQ(TQSetPassword("ABCDEFGHIJKL"), 0);
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(TQGetPassword(out), 0);
    // The explicit length 11 keeps the terminator in the compared string. The password keeps 10
    // characters and a terminator, while the operator below uses its 11 bytes for text.
    EXPECT_EQ(std::string(out, 11), std::string("ABCDEFGHIJ\0", 11));
    EXPECT_EQ(out[11], 'z');  // never more than 11 bytes

    EXPECT_EQ(TQSetPublishOperator("0123456789A"), 0);
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(TQGetPublishOperator(out), 0);
    EXPECT_EQ(std::string(out, 11), "0123456789A");  // fills the buffer: no terminator
    EXPECT_EQ(out[11], 'z');

    // An unterminated host text is read only as far as its field.
    char unterminated[11];
    std::memset(unterminated, 'Q', sizeof unterminated);
    EXPECT_EQ(TQSetPassword(unterminated), 0);
    EXPECT_EQ(Text(CurrentContext->Image.Password, 11), "QQQQQQQQQQ");
}

TEST_F(CardTest, OperatorFillingTwelveBytesLosesItsLastByteOnTheNextWrite) {
    CardRecipe recipe = GenuineCard();
    recipe.publishOperator = "ABCDEFGHIJKL";
    Insert(recipe);
    OpenReader();
    char out[11];
    EXPECT_EQ(TQGetPublishOperator(out), 0);
    EXPECT_EQ(std::string(out, 11), "ABCDEFGHIJK");
    // The card holds 12 operator bytes, the getter hands out 11 and the image keeps byte 11 at 0.
    // TQWriteCard writes from the image, so the 'L' at the end of block 19's key B becomes 0.
    EXPECT_EQ(CurrentContext->Image.PublishOperator[11], 0);
    ASSERT_EQ(TQWriteCard(), 0);
    EXPECT_EQ(OnCard()[KeyBAt(19) + 5], 0);
}

TEST_F(CardTest, SerialZeroCardReadsButNeverLoads) {
    CardRecipe recipe = GenuineCard();
    recipe.serial = 0;
    // With low at 0 the serial 0 passes the range check, so the read succeeds. But serial 0 is
    // also the mark for no image: the getter reads the card again and the setter answers 6.
    recipe.low = 0;
    Insert(recipe);
    OpenReader();
    EXPECT_EQ(TQReadCard(), 0);
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0u);
    unsigned char type = 0;
    EXPECT_EQ(TQGetCardType(&type), 0);
    EXPECT_EQ(RequestCount(0xED), 2u);  // read again: nothing counts as loaded
    EXPECT_EQ(TQSetCardType(5), 6);
}

TEST_F(CardTest, DataAreaCapacityAndLengthLimits) {
    Insert(GenuineCard());
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    std::uint8_t out[40];
    // 39 is one byte short of the 40 stored. The call reports the needed size in length and leaves
    // out alone, so the caller can retry with a larger buffer.
    std::uint16_t length = 39;
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(GetDataArea(*CurrentContext, length, out), 9);
    EXPECT_EQ(Message(), "缓冲区太小！");
    EXPECT_EQ(length, 40);
    EXPECT_EQ(out[0], 0xEE);
    length = 40;
    EXPECT_EQ(GetDataArea(*CurrentContext, length, out), 0);
    EXPECT_EQ(out[39], Pattern(40, 1)[39]);

    std::uint8_t big[751] = {};
    // Both bad lengths give status 9, and the message tells them apart. A refused length leaves
    // DataLength at 40. The bounds 750 and 1 are both accepted.
    EXPECT_EQ(SetDataArea(*CurrentContext, 0, big), 9);
    EXPECT_EQ(Message(), "数据为空！");
    EXPECT_EQ(SetDataArea(*CurrentContext, 751, big), 9);
    EXPECT_EQ(Message(), "数据太大！");
    EXPECT_EQ(CurrentContext->Image.DataLength, 40);
    EXPECT_EQ(SetDataArea(*CurrentContext, 750, big), 0);
    EXPECT_EQ(SetDataArea(*CurrentContext, 1, big), 0);
}

TEST_F(CardTest, WrittenCardFollowsTheLayout) {
    CardRecipe recipe = GenuineCard();
    recipe.data = Pattern(200, 9);
    Insert(recipe);
    const Card before = OnCard();
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    ASSERT_EQ(TQSetCardType(7), 0);
    ASSERT_EQ(TQSetPassword("pw"), 0);
    const Bytes data = Pattern(17, 3);
    ASSERT_EQ(SetDataArea(*CurrentContext, 17, data.data()), 0);
    sim.ClearLog();
    ASSERT_EQ(TQWriteCard(), 0);
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0u);  // cleared after success
    EXPECT_EQ(RequestCount(0xE7), 1u);
    EXPECT_EQ(RequestCount(0xF2), 16u);

    const Card card = OnCard();
    EXPECT_EQ(std::memcmp(card.data(), before.data(), 16), 0);  // block 0 untouched
    for (int sector = 0; sector < 16; ++sector) {
        // A trailer is 6 bytes of key A, 3 access bytes, 1 free byte and 6 bytes of key B. The
        // free byte of sector 5 (block 23) holds the type letter, 'c' for type 7; elsewhere it is
        // 0x69.
        const std::size_t t = BlockAt(4 * sector + 3);
        EXPECT_EQ(std::memcmp(&card[t], config::SectorKeyA, 6), 0) << sector;
        EXPECT_EQ(Bytes(&card[t + 6], &card[t + 9]), (Bytes{0xFF, 0x07, 0x80})) << sector;
        EXPECT_EQ(card[t + 9], sector == 5 ? 'c' : 0x69) << sector;
        if (sector >= 7) {
            EXPECT_EQ(Bytes(&card[t + 10], &card[t + 16]), Bytes(6, 0xFF)) << sector;
        }
    }
    // The header halves are carried over unchanged.
    EXPECT_EQ(std::memcmp(&card[KeyBAt(3)], &before[KeyBAt(3)], 6), 0);
    EXPECT_EQ(std::memcmp(&card[KeyBAt(7)], &before[KeyBAt(7)], 6), 0);
    EXPECT_EQ(LoadU16(&card[KeyBAt(11)]), 17);
    // The 11-byte password is split over key B of block 23 (6 bytes) and block 27 (5 bytes), so
    // the sixth byte in block 27 stays 0.
    EXPECT_EQ(card[KeyBAt(27) + 5], 0);
    EXPECT_EQ(Text(reinterpret_cast<const char*>(&card[KeyBAt(23)]), 6), "pw");
    // Two data blocks carry the 17 bytes; the card loses everything after them.
    EXPECT_EQ(Bytes(&card[BlockAt(1)], &card[BlockAt(1) + 16]),
              Bytes(data.begin(), data.begin() + 16));
    EXPECT_EQ(card[BlockAt(2)], data[16]);
    // The 47 data blocks are three per sector less block 0 (16 * 3 - 1), 752 bytes, of which
    // SetDataArea allows 750. Indexes 0 and 1 are blocks 1 and 2, checked above.
    for (int index = 2; index < 47; ++index) {
        const std::size_t b = BlockAt(DataBlock(index));
        EXPECT_EQ(Bytes(&card[b], &card[b + 16]), Bytes(16, 0)) << DataBlock(index);
    }

    // The first chunk carried card bytes 16..63 as the image held them.
    const auto requests = Requests();
    // Three requests come before the chunks: one 0xE7 and the reads of the two header trailers.
    // The frame is 4 leading bytes, 48 card bytes (blocks 1 to 3, so block 0 is left out) and one
    // last byte, 53 in total.
    const auto& chunk0 = requests[3];
    ASSERT_EQ(chunk0.size(), 53u);
    EXPECT_EQ(chunk0[2], 0xF2);
    EXPECT_EQ(chunk0[3], 0);
    EXPECT_EQ(Bytes(chunk0.begin() + 4, chunk0.end() - 1), Bytes(&card[16], &card[64]));

    unsigned char type = 0;
    EXPECT_EQ(TQGetCardType(&type), 0);  // reads the card anew
    EXPECT_EQ(type, 7);
    EXPECT_EQ(RequestCount(0xED), 1u);
}

TEST_F(CardTest, WriteWithoutAnImageBindsThePresentCardThenWrites) {
    Insert(GenuineCard());
    OpenReader();
    // Without an image the write refuses with 6, yet it stores the serial of the present card.
    // That alone counts as loaded, so the setters below work without TQReadCard and the second
    // write goes through.
    EXPECT_EQ(TQWriteCard(), 6);
    EXPECT_EQ(Message(), "没有数据！");
    EXPECT_EQ(RequestCount(0xF2), 0u);
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0x01020304u);

    const Bytes data = Pattern(5, 4);
    ASSERT_EQ(TQSetCardType(2), 0);
    ASSERT_EQ(SetDataArea(*CurrentContext, 5, data.data()), 0);
    EXPECT_EQ(TQWriteCard(), 0);
    EXPECT_EQ(TQReadCard(), 0);
    EXPECT_EQ(CurrentContext->Image.DataLength, 5);
}

TEST_F(CardTest, CardSwappedBetweenReadAndWriteKeepsItsOwnHeader) {
    Insert(GenuineCard());
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    CardRecipe other = GenuineCard();
    other.serial = 0x01555555;
    other.letter = 'A';
    other.data = Pattern(100, 50);
    Insert(other);
    const Card otherBefore = OnCard();
    // The write takes the header from the card now present and the contents from the image, so
    // type 2 replaces letter 'A'. The length field must be bound to the new card's serial, or the
    // next read would refuse it.
    ASSERT_EQ(TQWriteCard(), 0);
    const Card card = OnCard();
    EXPECT_EQ(std::memcmp(&card[KeyBAt(3)], &otherBefore[KeyBAt(3)], 6), 0);
    ASSERT_EQ(TQReadCard(), 0);  // its own serial checksum: still genuine
    EXPECT_EQ(CurrentContext->Image.CardType, 2);
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0x01555555u);
}

TEST_F(CardTest, FailingChunkLeavesEarlierSectorsNewAndARepeatFinishes) {
    Insert(GenuineCard());
    const Card before = OnCard();
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    // 700 bytes fill 44 of the 47 data blocks, so the sectors on both sides of the failing chunk
    // would change in a full write.
    const Bytes data = Pattern(700, 11);
    ASSERT_EQ(SetDataArea(*CurrentContext, 700, data.data()), 0);
    ASSERT_TRUE(sim.AddFault("F2:chunk=5:count=1"));
    sim.ClearLog();
    EXPECT_EQ(TQWriteCard(), 3);
    EXPECT_EQ(RequestCount(0xF2), 6u);  // no chunk after the failing one
    const Card partial = OnCard();
    // Chunk 4 covered sector 4, whose blocks 16 to 18 hold new data. Chunk 5 failed, so the 44
    // blocks from 20 to 63 must still hold the old bytes.
    EXPECT_NE(std::memcmp(&partial[BlockAt(16)], &before[BlockAt(16)], 48), 0);
    EXPECT_EQ(std::memcmp(&partial[BlockAt(20)], &before[BlockAt(20)], 16 * 44), 0);
    EXPECT_EQ(CurrentContext->Image.DataLength, 700);  // kept for a repeat

    ASSERT_EQ(TQWriteCard(), 0);
    ASSERT_EQ(TQReadCard(), 0);
    EXPECT_EQ(Bytes(CurrentContext->Image.DataArea, CurrentContext->Image.DataArea + 700), data);
}

TEST_F(CardTest, LateHeaderAnswersNeverDestroyTheHeader) {
    // Answers that come after the poll window can be taken for the next
    // request: the block-3 answer for block 7. The write must not put such a
    // header on the card.
    OpenReader();
    for (int lateMs : {60, 85, 110}) {
        Insert(GenuineCard());
        ASSERT_EQ(TQReadCard(), 0);
        const Bytes data = Pattern(30, static_cast<std::uint8_t>(lateMs));
        ASSERT_EQ(SetDataArea(*CurrentContext, 30, data.data()), 0);
        sim.ClearFaults();
        ASSERT_TRUE(sim.AddFault("E3:late=" + std::to_string(lateMs) + ":count=2"));
        const short written = TQWriteCard();
        // Success and status 3 are both allowed. What must hold is that the card still reads
        // afterwards; the faults are cleared first so that they cannot disturb that check.
        EXPECT_TRUE(written == 0 || written == 3) << lateMs << " ms: " << written;
        sim.ClearFaults();
        EXPECT_EQ(TQReadCard(), 0) << lateMs << " ms: the card lost its header";
        if (written == 0) {
            EXPECT_EQ(CurrentContext->Image.DataLength, 30) << lateMs;
        }
    }
}

// --- Direct trailer operations -------------------------------------------

TEST_F(CardTest, CardNumberIsTenDigits) {
    OpenReader();
    // One serial needs padding with zeros; the other is the largest 32-bit value and already has
    // ten digits. The call writes 11 bytes, so the 'z' in byte 11 must survive.
    for (auto [serial, text] :
         {std::pair{123u, "0000000123"}, std::pair{4294967295u, "4294967295"}}) {
        sim.InsertCard(sim::BlankCard(serial));
        char number[12];
        std::memset(number, 'z', sizeof number);
        EXPECT_EQ(TQReadCardNo(number), 0);
        EXPECT_EQ(std::string(number, 11), std::string(text) + '\0');
        EXPECT_EQ(number[11], 'z');
    }
}

TEST_F(CardTest, CardNumberFailuresAreAlwaysCardNotReady) {
    OpenReader();
    // A damaged answer, silence and an error status from the module all end in 4, so the caller
    // cannot tell them apart, and the output stays untouched.
    for (const char* fault : {"E7:badxor", "E7:noanswer", "E7:status=241"}) {
        sim.ClearFaults();
        ASSERT_TRUE(sim.AddFault(fault));
        char number[11] = "untouched";
        EXPECT_EQ(TQReadCardNo(number), 4) << fault;
        EXPECT_STREQ(number, "untouched");
    }
}

TEST_F(CardTest, TrailerOperationsDoNotConnect) {
    // The open fails, so there is no connection. The trailer operations report 1 instead of trying
    // to open the port themselves.
    ASSERT_EQ(TQOpen(0, kBaud), 1);
    unsigned char type = 0;
    char password[11];
    EXPECT_EQ(TQReadCardType(&type), 1);
    EXPECT_EQ(TQReadCardPassword(password), 1);
    EXPECT_EQ(TQWriteCardTypeAndPassword(2, "01234567890"), 1);
    EXPECT_EQ(Message(), "端口冲突！");
}

TEST_F(CardTest, TypeAndPasswordWriteAndReadBack) {
    sim.InsertCard(sim::BlankCard(9));
    OpenReader();
    // Types 0 and 15 are refused before a request is sent, although cards with letters 'i' and 'h'
    // read as these types.
    EXPECT_EQ(TQWriteCardTypeAndPassword(0, "01234567890"), 8);
    EXPECT_EQ(TQWriteCardTypeAndPassword(15, "01234567890"), 8);
    EXPECT_TRUE(Requests().empty());

    // All 11 characters are used, so the array has no terminator: block 23 takes the first 6,
    // block 27 the other 5 and a 0.
    const char password[11] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'};
    EXPECT_EQ(TQWriteCardTypeAndPassword(106, password), 0);
    const Card card = OnCard();
    EXPECT_EQ(card[BlockAt(23) + 9], 'd');
    EXPECT_EQ(Bytes(&card[KeyBAt(23)], &card[KeyBAt(23) + 6]), Bytes(password, password + 6));
    EXPECT_EQ(Bytes(&card[KeyBAt(27)], &card[KeyBAt(27) + 6]), (Bytes{'g', 'h', 'i', 'j', 'k', 0}));
    EXPECT_EQ(card[BlockAt(27) + 9], 0x69);

    unsigned char type = 0;
    char back[11] = {};
    EXPECT_EQ(TQReadCardType(&type), 0);
    EXPECT_EQ(type, 106);
    EXPECT_EQ(TQReadCardPassword(back), 0);
    EXPECT_EQ(std::memcmp(back, password, 11), 0);
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0u);  // the image was not involved
}

TEST_F(CardTest, PartialTrailerWritesAndReads) {
    sim.InsertCard(sim::BlankCard(9));
    OpenReader();
    ASSERT_EQ(TQWriteCardTypeAndPassword(2, "AAAAAAAAAAA"), 0);
    // The card goes away after the first trailer write: new letter and
    // bytes 0..5 on the card, old bytes 6..10.
    ASSERT_TRUE(sim.AddFault("E4:remove-after=1"));
    EXPECT_EQ(TQWriteCardTypeAndPassword(1, "BBBBBBBBBBB"), 4);
    Card card = OnCard();
    // Letter 'A' is type 1 and sits in the same trailer as the first six password bytes, so these
    // change together while block 27 keeps the old ones.
    EXPECT_EQ(card[BlockAt(23) + 9], 'A');
    EXPECT_EQ(card[KeyBAt(23)], 'B');
    EXPECT_EQ(card[KeyBAt(27)], 'A');

    sim.ClearFaults();
    ASSERT_TRUE(sim.ReinsertCard());
    // The card leaves after the first trailer read. Bytes 0 to 5 are already in the caller's
    // buffer and 6 to 10 keep the 'z': unlike TQGetPassword, a failure here can leave a
    // half-filled output.
    ASSERT_TRUE(sim.AddFault("E3:remove-after=1"));
    char password[11];
    std::memset(password, 'z', sizeof password);
    EXPECT_EQ(TQReadCardPassword(password), 4);
    EXPECT_EQ(std::string(password, 11), "BBBBBBzzzzz");
}

TEST_F(CardTest, ClearResetsTypeAndPasswordAndKeepsTheOperator) {
    Insert(GenuineCard());
    OpenReader();
    EXPECT_EQ(TQClearCard(), 4);  // no image: nothing sent
    EXPECT_EQ(Message(), "卡未准备好！");
    EXPECT_TRUE(Requests().empty());

    // An 11-character password puts 'g' to 'k' into block 27, so the checks below can show that
    // the clear wipes this tail.
    ASSERT_EQ(TQWriteCardTypeAndPassword(2, "abcdefghijk"), 0);
    ASSERT_EQ(TQReadCard(), 0);
    ASSERT_EQ(TQSetPublishOperator("clerk"), 0);
    sim.ClearLog();
    EXPECT_EQ(TQClearCard(), 0);
    EXPECT_EQ(RequestCount(0xE4), 2u);  // blocks 23 and 27
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0u);
    EXPECT_EQ(Text(CurrentContext->Image.PublishOperator, 12), "clerk");
    const Card card = OnCard();
    // 0x69 is the letter 'i', which reads as type 0, so a cleared card has the type of a newly
    // issued one.
    EXPECT_EQ(card[BlockAt(23) + 9], 0x69);
    EXPECT_EQ(std::memcmp(&card[KeyBAt(23)], config::DefaultPassword, 6), 0);
    // Block 27: the trailer of a six-byte password, no tail of the old one.
    EXPECT_EQ(std::memcmp(&card[BlockAt(27)], config::SectorKeyA, 6), 0);
    EXPECT_EQ(card[BlockAt(27) + 9], 0x69);
    EXPECT_EQ(std::memcmp(&card[KeyBAt(27)], "\0\0\0\0\0\0", 6), 0);
    char password[11];
    ASSERT_EQ(TQReadCardPassword(password), 0);
    EXPECT_EQ(std::string(password, 11),
              std::string(config::DefaultPassword) + std::string(5, '\0'));
    unsigned char type = 0xEE;
    EXPECT_EQ(TQReadCardType(&type), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(TQClearCard(), 4);
}

TEST_F(CardTest, ClearOfACardTakenAwayStillEmptiesTheImage) {
    Insert(GenuineCard());
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    sim.RemoveCard();
    sim.ClearLog();
    EXPECT_EQ(TQClearCard(), 4);        // the module's not-ready status
    EXPECT_EQ(RequestCount(0xE4), 3u);  // three tries of block 23; block 27 is not tried
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0u);
    sim.ClearLog();
    EXPECT_EQ(TQClearCard(), 4);
    EXPECT_TRUE(Requests().empty());

    // Block 23 written, then the card goes: block 27's failure is the status.
    ASSERT_TRUE(sim.ReinsertCard());
    ASSERT_EQ(TQReadCard(), 0);
    sim.ClearLog();
    ASSERT_TRUE(sim.AddFault("E4:remove-after=1"));
    EXPECT_EQ(TQClearCard(), 4);
    // One write for block 23 and three tries for block 27. The type letter is already reset, and
    // the image is emptied although the clear is incomplete.
    EXPECT_EQ(RequestCount(0xE4), 4u);
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0u);
    EXPECT_EQ(OnCard()[BlockAt(23) + 9], 0x69);
}

TEST_F(CardTest, NullPointersAreRefusedAndChangeNothing) {
    Insert(GenuineCard());
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    sim.ClearLog();
    const CardImage before = CurrentContext->Image;
    EXPECT_EQ(TQGetSerial(nullptr), -1);
    EXPECT_EQ(TQGetCardType(nullptr), -1);
    EXPECT_EQ(TQGetPassword(nullptr), -1);
    EXPECT_EQ(TQSetPassword(nullptr), -1);
    EXPECT_EQ(TQGetPublishOperator(nullptr), -1);
    EXPECT_EQ(TQSetPublishOperator(nullptr), -1);
    EXPECT_EQ(TQReadCardNo(nullptr), -1);
    EXPECT_EQ(TQReadCardType(nullptr), -1);
    EXPECT_EQ(TQReadCardPassword(nullptr), -1);
    EXPECT_EQ(TQWriteCardTypeAndPassword(2, nullptr), -1);
    EXPECT_EQ(TQSetCardStruct(nullptr), -1);
    EXPECT_EQ(TQGetCardPersonInfo(nullptr), -1);
    EXPECT_EQ(TQGetCardHead(nullptr), -1);
    EXPECT_EQ(TQGetCardData1(nullptr), -1);
    EXPECT_EQ(std::memcmp(&before, &CurrentContext->Image, sizeof before), 0);
    // This is still the message of the TQReadCard above: the calls that return -1 do not set one
    // of their own.
    EXPECT_EQ(Message(), "操作成功！");
    EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace tq::testing
