// The person-information and data-1 records, stored and read through the
// simulated reader.

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "api/context.h"
#include "card/data1_writer.h"
#include "card/layout.h"
#include "crypto/checksum.h"
#include "sim_fixture.h"

namespace tq::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// These are byte escapes because the status fields of the records are compared byte for byte,
// whereas Message() hands back UTF-8 text.
const std::string kCardDataError = "\xBF\xA8\xCA\xFD\xBE\xDD\xB4\xED\xCE\xF3";
const std::string kCardLost = "\xBF\xA8\xD2\xD1\xB9\xD2\xCA\xA7";
const std::string kInvalidCard = "\xCE\xDE\xD0\xA7\xBF\xA8";
const std::string kDataDamaged = "\xBF\xA8\xC9\xCF\xCA\xFD\xBE\xDD\xD2\xD1\xCB\xF0\xBB\xB5";
const std::string kUnrecognised = "\xBF\xA8\xCA\xFD\xBE\xDD\xCE\xDE\xB7\xA8\xCA\xB6\xB1\xF0";
const std::string kLengthError = "TQ\xBF\xA8\xCA\xFD\xBE\xDD\xB3\xA4\xB6\xC8\xB4\xED\xCE\xF3";

// Zero-pads the field and cuts text longer than N. A text of N bytes or more leaves no terminator,
// so fields filled this way have to be read back with a length limit, as Str does.
template <std::size_t N>
void Fill(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// strnlen stops at the array's end, so a field filled to its last byte, with no terminator, is
// still read within its bounds.
template <std::size_t N>
std::string Str(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// A record that pushes several fields to their limits, so a round trip shows what is cut as well
// as what is kept. Both values are exact in binary floating point, which lets the tests compare
// them with plain equality.
CardStruct Person(unsigned char type) {
    CardStruct s{};
    s.CardTypeCode = type;
    Fill(s.Password, "9876543210");
    Fill(s.PublishOperator, "clerk-07");
    Fill(s.PersonText1, "ZHANG SAN");  // 9 bytes fill the field: 8 are kept
    Fill(s.PersonText2, "M");
    Fill(s.PersonText3, "110101199001011234");
    Fill(s.PersonText4, std::string(31, 'D'));  // 31 non-zero bytes: 30 are kept
    Fill(s.PersonText5, "\xB1\xB1\xBE\xA9");    // GBK text
    Fill(s.PersonText6, "");
    // Eleven digits go in and ten come back: the round trip expects "1380000000".
    Fill(s.PersonText7, "13800000000");
    s.PersonValue1 = 1234.5;
    s.PersonValue2 = -0.25;
    s.PersonNumber = -42;
    return s;
}

class RecordsTest : public SimTest {
  protected:
    // A card with a loaded image, ready for TQSetCardStruct.
    void LoadCard(char letter = 'a') {
        CardRecipe recipe;
        recipe.letter = letter;
        // Sixteen filler bytes are enough for TQReadCard to succeed. They are no valid person
        // record for letter 'a', which does not matter here because TQSetCardStruct replaces them.
        recipe.data = Bytes(16, 1);
        Insert(recipe);
        OpenReader();
        // A failed ASSERT returns from this helper alone; the calling test would carry on without
        // an image.
        ASSERT_EQ(TQReadCard(), 0);
    }
    // Collects the data area straight from the simulator's card, without the library, so a test
    // can check what was really stored. Whole 16-byte blocks are appended until the stored length
    // is covered, then the surplus is cut: a length of 210 takes 14 blocks, 224 bytes, and drops
    // the last 14. A length of 0 gives an empty result.
    Bytes DataAreaOnCard() {
        const Card card = OnCard();
        const std::uint16_t length = LoadU16(&card[KeyBAt(11)]);
        Bytes area;
        for (int index = 0; area.size() < length; ++index) {
            const std::size_t b = BlockAt(DataBlock(index));
            area.insert(area.end(), &card[b], &card[b + 16]);
        }
        area.resize(length);
        return area;
    }
};

TEST_F(RecordsTest, PersonRecordRoundTrip) {
    LoadCard();
    const CardStruct s = Person(2);
    ASSERT_EQ(TQSetCardStruct(&s), 0);
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0u);  // written: the image is empty
    // 210 bytes are the 4-byte checksum and the 206 bytes it covers.
    EXPECT_EQ(DataAreaOnCard().size(), 210u);

    PersonInfoRecord r;
    // The fill pattern makes sure that the empty strings and the terminators checked below were
    // written by the call and were not there by chance.
    std::memset(&r, 0xEE, sizeof r);
    // The write emptied the image, so the record has to come from the card again. The type and
    // password getters further down then succeed without a TQReadCard of their own.
    ASSERT_EQ(TQGetCardPersonInfo(&r), 0);
    EXPECT_EQ(Str(r.PersonText1), "ZHANG SA");
    EXPECT_EQ(Str(r.PersonText2), "M");
    EXPECT_EQ(Str(r.PersonText3), "110101199001011234");
    EXPECT_EQ(Str(r.PersonText4), std::string(30, 'D'));
    EXPECT_EQ(Str(r.PersonText5), "\xB1\xB1\xBE\xA9");
    EXPECT_EQ(Str(r.PersonText6), "");
    EXPECT_EQ(Str(r.PersonText7), "1380000000");
    // The unary plus makes a temporary copy, so EXPECT_EQ binds its reference to that copy and not
    // to the record's own field.
    EXPECT_EQ(+r.PersonValue1, 1234.5);
    EXPECT_EQ(+r.PersonValue2, -0.25);
    EXPECT_EQ(+r.PersonNumber, -42);
    EXPECT_EQ(Str(r.StatusText), "");
    EXPECT_EQ(Message(), "操作成功！");

    unsigned char type = 0;
    char password[11];
    EXPECT_EQ(TQGetCardType(&type), 0);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(TQGetPassword(password), 0);
    // Compares exactly ten bytes; the eleventh byte of the buffer is left out of the check.
    EXPECT_EQ(std::string(password, 10), "9876543210");
}

TEST_F(RecordsTest, SameRecordStoresTheSameBytes) {
    LoadCard();
    const CardStruct s = Person(5);
    ASSERT_EQ(TQSetCardStruct(&s), 0);
    const Bytes first = DataAreaOnCard();
    // The first write emptied the image, and TQSetCardStruct refuses to work without one, so the
    // card must be read again before the second write.
    ASSERT_EQ(TQReadCard(), 0);
    ASSERT_EQ(TQSetCardStruct(&s), 0);
    EXPECT_EQ(DataAreaOnCard(), first);
    // The first four bytes hold the checksum of the 206 that follow, taken over the bytes as they
    // lie on the card, after encryption.
    EXPECT_EQ(LoadU32(first.data()), CardChecksum(first.data() + 4, 206));
}

TEST_F(RecordsTest, ChangedEncryptedByteIsCardDataError) {
    LoadCard();
    const CardStruct s = Person(2);
    ASSERT_EQ(TQSetCardStruct(&s), 0);
    Card card = OnCard();
    // Flipping one bit is enough: the stored checksum no longer matches. The card goes back into
    // the simulator without a TQReadCard, so the next call must notice the change by reading the
    // card itself.
    card[BlockAt(5) + 3] ^= 0x01;  // inside the 206 encrypted bytes
    sim.InsertCard(card);
    PersonInfoRecord r;
    EXPECT_EQ(TQGetCardPersonInfo(&r), -1);
    EXPECT_EQ(Str(r.StatusText), kCardDataError);
    // The record was never initialised, so the zero number and the empty text show that a failed
    // check clears the fields instead of leaving them as they were.
    EXPECT_EQ(+r.PersonNumber, 0);
    EXPECT_EQ(Str(r.PersonText1), "");
}

// Type 7 stores 16 bytes, the two doubles one after the other and unencrypted, which is why the
// first can be copied straight out of the area. The number and the texts given to TQSetCardStruct
// are not stored and read back as zero and empty.
TEST_F(RecordsTest, ValuesOnlyTypes) {
    LoadCard();
    const CardStruct s = Person(7);
    ASSERT_EQ(TQSetCardStruct(&s), 0);
    const Bytes area = DataAreaOnCard();
    ASSERT_EQ(area.size(), 16u);
    double v1 = 0;
    std::memcpy(&v1, area.data(), 8);
    EXPECT_EQ(v1, 1234.5);

    PersonInfoRecord r;
    ASSERT_EQ(TQGetCardPersonInfo(&r), 0);
    EXPECT_EQ(+r.PersonValue1, 1234.5);
    EXPECT_EQ(+r.PersonValue2, -0.25);
    EXPECT_EQ(+r.PersonNumber, 0);
    EXPECT_EQ(Str(r.PersonText1), "");
    EXPECT_EQ(Str(r.StatusText), "");
}

// Pairs a type letter with a data length that belongs to the other stored form: 16 bytes is the
// values-only size, 210 the full record.
struct WrongLengthCase {
    char letter;
    std::size_t length;
};

TEST_F(RecordsTest, DataAreaOfTheWrongLengthIsCardDataError) {
    OpenReader();
    for (const WrongLengthCase& c : {WrongLengthCase{'a', 16}, WrongLengthCase{'C', 210}}) {
        CardRecipe recipe;
        recipe.letter = c.letter;
        recipe.data = Bytes(c.length, 3);
        Insert(recipe);
        // The card read accepts either length; the mismatch shows up once the data area is
        // interpreted as a person record.
        ASSERT_EQ(TQReadCard(), 0);
        PersonInfoRecord r;
        EXPECT_EQ(TQGetCardPersonInfo(&r), -1) << c.letter;
        EXPECT_EQ(Str(r.StatusText), kCardDataError);
    }
}

// The refusal comes after the type, password and operator have been copied into the image, so a
// caller that gets -1 is left with a changed image and an unchanged card.
TEST_F(RecordsTest, TypesWithoutAStoredFormAreRefusedButKeepTheirEdits) {
    for (unsigned char type : {1, 11, 15}) {
        LoadCard();
        const Card before = OnCard();
        const CardStruct s = Person(type);
        EXPECT_EQ(TQSetCardStruct(&s), -1) << int(type);
        EXPECT_EQ(CurrentContext->Image.CardType, type);
        EXPECT_EQ(Str(CurrentContext->Image.Password), "9876543210");
        EXPECT_EQ(Str(CurrentContext->Image.PublishOperator), "clerk-07");
        EXPECT_EQ(OnCard(), before);
        // LoadCard opens the reader on every pass, so each pass closes it again.
        TQClose();
    }
}

TEST_F(RecordsTest, SetCardStructWithoutAnImage) {
    OpenReader();
    const CardStruct s = Person(2);
    EXPECT_EQ(TQSetCardStruct(&s), -1);
    EXPECT_EQ(Message(), "没有数据！");
    // OpenReader cleared the log, so an empty list means the refusal came before anything was sent
    // to the reader.
    EXPECT_TRUE(Requests().empty());
}

// These letters give result 0 although there is no person data, so a caller must look at
// StatusText to tell such a card from a real record.
TEST_F(RecordsTest, StatusWordsForCardsWithoutPersonData) {
    OpenReader();
    for (auto [letter, words] :
         {std::pair{'h', kCardLost}, std::pair{'i', kInvalidCard}, std::pair{'A', kInvalidCard}}) {
        CardRecipe recipe;
        recipe.letter = letter;
        recipe.data = Bytes(16, 1);
        Insert(recipe);
        ASSERT_EQ(TQReadCard(), 0);
        PersonInfoRecord r;
        std::memset(&r, 0xEE, sizeof r);
        EXPECT_EQ(TQGetCardPersonInfo(&r), 0) << letter;
        EXPECT_EQ(Str(r.StatusText), words) << letter;
        EXPECT_EQ(+r.PersonValue1, 0.0);
    }
}

// With no card the buffer is not touched at all, unlike a damaged record, whose fields are
// cleared. The first byte stands in for the rest.
TEST_F(RecordsTest, AbsentCardLeavesThePersonBufferAlone) {
    OpenReader();
    sim.RemoveCard();
    PersonInfoRecord r;
    std::memset(&r, 0xEE, sizeof r);
    EXPECT_EQ(TQGetCardPersonInfo(&r), -1);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&r)[0], 0xEE);
}

// --- Card head and data-1 ------------------------------------------------

class Data1Test : public RecordsTest {
  protected:
    // Texts 1, 4 and 8 are 20, 2 and 30 bytes long and still accepted by the writer; one more byte
    // in text 4 is refused. The trailing bytes run from 1 to 54, so none is zero and the tail
    // differs from padding.
    data1::Data1Fields Fields() {
        data1::Data1Fields f;
        f.Text1 = std::string(20, 'a');
        f.Text2 = "second";
        f.Text3 = "third";
        f.Text4 = "ab";
        f.Text5 = "fifth";
        f.Text6 = "\xD6\xD0\xCE\xC4";
        f.Text7 = "seventh";
        f.Text8 = std::string(30, 'h');
        f.Byte = 0x5A;
        f.HeadValue = 0x33;
        for (int i = 0; i < 54; ++i) {
            f.Trailing[i] = static_cast<std::uint8_t>(i + 1);
        }
        return f;
    }
    // Puts bytes into a card's data area and loads it.
    void CardWith(const Bytes& area) {
        CardRecipe recipe;
        recipe.letter = 'A';
        recipe.data = area;
        Insert(recipe);
        ASSERT_EQ(TQReadCard(), 0);
    }
    Bytes Stored(const data1::Data1Fields& f) {
        Bytes stored(279);
        // A null result means success; otherwise the writer returns the name of the field it
        // refused, such as "text 4".
        EXPECT_EQ(data1::BuildStoredRecord(f, stored.data()), nullptr);
        return stored;
    }
    void SetUp() override {
        RecordsTest::SetUp();
        OpenReader();
    }
};

// The length, tag and marker are filled in whatever the outcome: the tests expect the same values
// for a damaged record, for a stored length other than 279 and for an absent card. They say
// nothing about whether the card's data was good. The tag is compared by length, as four
// characters.
void ExpectFramed(const Data1Record& r) {
    EXPECT_EQ(+r.RecordLength, 279u);
    EXPECT_EQ(std::string(r.RecordTag, 4), "15CZ");
    EXPECT_EQ(+r.FormatMarker, 1);
}

TEST_F(Data1Test, RecordFromTheWriterPassesWithEveryField) {
    CardWith(Stored(Fields()));
    Data1Record r;
    std::memset(&r, 0xEE, sizeof r);
    ASSERT_EQ(TQGetCardData1(&r), 0);
    ExpectFramed(r);
    EXPECT_EQ(+r.HeadValue, 0x33);
    EXPECT_EQ(Str(r.Data1Text1), std::string(20, 'a'));
    EXPECT_EQ(Str(r.Data1Text2), "second");
    EXPECT_EQ(Str(r.Data1Text4), "ab");
    EXPECT_EQ(Str(r.Data1Text6), "\xD6\xD0\xCE\xC4");
    EXPECT_EQ(Str(r.Data1Text8), std::string(30, 'h'));
    EXPECT_EQ(+r.Data1Byte, 0x5A);
    EXPECT_EQ(Str(r.Data1Message), "");
    EXPECT_EQ(+r.ErrorFlag, 0u);
    EXPECT_EQ(Bytes(r.Reserved2, r.Reserved2 + 12), Bytes(12, 0));

    CardHead head;
    ASSERT_EQ(TQGetCardHead(&head), 0);
    EXPECT_EQ(+head.RecordLength, 279u);
    EXPECT_EQ(+head.HeadValue, 0x33);
}

// Byte 30 lies shortly after the 24-byte head and byte 278 is the last of the 279, so the checksum
// is shown to reach the record's end. On a mismatch even the head value is reported as 0, although
// the head itself was not changed.
TEST_F(Data1Test, ChecksumCoversTheTrailingBytesToo) {
    for (std::size_t changed : {std::size_t{30}, std::size_t{250}, std::size_t{278}}) {
        Bytes stored = Stored(Fields());
        stored[changed] ^= 0x80;
        CardWith(stored);
        Data1Record r;
        EXPECT_EQ(TQGetCardData1(&r), -1) << changed;
        ExpectFramed(r);
        EXPECT_EQ(Str(r.Data1Message), kDataDamaged);
        EXPECT_EQ(+r.ErrorFlag, 1u);
        EXPECT_EQ(+r.HeadValue, 0);
        EXPECT_EQ(Str(r.Data1Text1), "");
    }
}

TEST_F(Data1Test, WrongMarkerKeepsTheHeadValue) {
    Bytes stored = Stored(Fields());
    stored[10] = 2;  // the marker is outside the checksum
    CardWith(stored);
    Data1Record r;
    EXPECT_EQ(TQGetCardData1(&r), -1);
    EXPECT_EQ(Str(r.Data1Message), kUnrecognised);
    // The marker is judged after the checksum has passed, and by then the head value has been
    // filled in. A checksum failure leaves it at 0.
    EXPECT_EQ(+r.HeadValue, 0x33);
    EXPECT_EQ(+r.ErrorFlag, 1u);
}

// The length written into the head and the number of bytes the card really holds are set apart on
// purpose, so that a claimed length can run far past the data, as with 3000 against 279.
struct LengthCase {
    std::uint32_t recordLength;
    std::size_t areaLength;
    short result;
};

// Lengths other than 279 that pass the checksum return no texts; lengths
// below the head or past the work buffer only ever touch the buffer.
const LengthCase kLengthCases[] = {
    {100, 279, 0}, {24, 279, 0}, {10, 279, 0}, {0, 24, 0}, {3000, 279, 0}, {0xFFFFFFFFu, 750, 0},
};

TEST_F(Data1Test, RecordLengthsOtherThan279) {
    for (const LengthCase& c : kLengthCases) {
        Bytes work(2048, 0);
        const Bytes stored = Stored(Fields());
        std::copy(stored.begin(), stored.end(), work.begin());
        StoreU32(work.data(), c.recordLength);
        // Bytes the card will not hold are zeroed before sealing, so the checksum is made over
        // what is left on the card followed by zeros. The seal must come after both this and the
        // new length, since either would change the result.
        std::fill(work.begin() + static_cast<std::ptrdiff_t>(c.areaLength), work.end(), 0);
        data1::SealStoredRecord(work.data(), 2048);
        CardWith(Bytes(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(c.areaLength)));
        Data1Record r;
        EXPECT_EQ(TQGetCardData1(&r), c.result) << c.recordLength;
        ExpectFramed(r);
        EXPECT_EQ(+r.ErrorFlag, 0u) << c.recordLength;
        EXPECT_EQ(Str(r.Data1Text2), "") << c.recordLength;
        EXPECT_EQ(+r.HeadValue, 0x33);
    }
    // A head that covers nothing has checksum 0: anything else fails.
    Bytes head = Stored(Fields());
    // A length of 24 is the head alone, so the checksum at offset 12 covers no bytes. Storing 1
    // there must fail where 0 would pass.
    StoreU32(head.data(), 24);
    StoreU32(head.data() + 12, 1);
    CardWith(Bytes(head.begin(), head.begin() + 24));
    Data1Record r;
    EXPECT_EQ(TQGetCardData1(&r), -1);
    EXPECT_EQ(Str(r.Data1Message), kDataDamaged);
}

// Ten stored bytes are fewer than the 24 of a head, yet the call succeeds: the missing 14 come
// back as zeros, not as the fill pattern.
TEST_F(Data1Test, ShortDataAreaGivesAPaddedHead) {
    CardWith(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    std::uint8_t head[24];
    std::memset(head, 0xEE, sizeof head);
    ASSERT_EQ(TQGetCardHead(head), 0);
    Bytes expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    expected.resize(24, 0);
    EXPECT_EQ(Bytes(head, head + 24), expected);
}

TEST_F(Data1Test, AbsentCard) {
    sim.RemoveCard();
    Data1Record r;
    std::memset(&r, 0xEE, sizeof r);
    EXPECT_EQ(TQGetCardData1(&r), -1);
    ExpectFramed(r);
    EXPECT_EQ(Str(r.Data1Message), kLengthError);
    EXPECT_EQ(+r.ErrorFlag, 1u);
    EXPECT_EQ(Message(), "无效卡！");  // the failed card read's status

    std::uint8_t head[24];
    std::memset(head, 0xEE, sizeof head);
    // The head call leaves the caller's buffer alone on failure, whereas TQGetCardData1 above
    // fills in its record and an error message.
    EXPECT_EQ(TQGetCardHead(head), -1);
    EXPECT_EQ(head[0], 0xEE);
}

TEST_F(Data1Test, WriterRefusesTextsTooLongForTheirField) {
    data1::Data1Fields f = Fields();
    f.Text4 = "abc";
    std::uint8_t stored[279];
    EXPECT_STREQ(data1::BuildStoredRecord(f, stored), "text 4");
}

}  // namespace
}  // namespace tq::testing

namespace tq::testing {
namespace {

// Cards made by `tqsim --new-card` read as genuine, with their data-1 record.
class NewCardTest : public SimTest {
  protected:
    std::string dir;
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    void SetUp() override {
        SimTest::SetUp();
        char pattern[] = "/tmp/tqsim-new-card-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        SimTest::TearDown();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Runs the simulator program through the shell, which splits the arguments at spaces, and
    // returns its exit code, or -1 if it did not end normally. Output is discarded, so a test
    // learns the outcome from the code alone.
    int Make(const std::string& arguments) {
        const std::string command =
            std::string(TQSIM_PROGRAM) + " " + arguments + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Exit code 0 means the card was made, 1 that the output file already existed and 2 that the
// serial or range was refused.
TEST_F(NewCardTest, FreshAndData1Cards) {
    const std::string fresh = dir + "/fresh.bin";
    const std::string data1 = dir + "/data1.bin";
    ASSERT_EQ(Make("--new-card 20240001 --range 20240000-20249999 --out " + fresh), 0);
    EXPECT_EQ(Make("--new-card 20240001 --range 20240000-20249999 --out " + fresh), 1);  // exists
    EXPECT_EQ(Make("--new-card 5 --range 10-20 --out " + dir + "/x.bin"), 2);  // outside its range
    EXPECT_EQ(Make("--new-card 5 --range 20-1 --out " + dir + "/x.bin"), 2);   // upside down
    ASSERT_EQ(Make("--new-card 7 --range 1-9 --type 2 --out " + data1 +
                   " --data1 text1=hello,text8=world,byte=3,head=9"),
              0);

    OpenReader();
    ASSERT_TRUE(sim.LoadCard(fresh));
    EXPECT_EQ(TQReadCard(), 0);
    unsigned char type = 0xEE;
    EXPECT_EQ(TQGetCardType(&type), 0);
    EXPECT_EQ(type, 0);
    char number[11];
    EXPECT_EQ(TQReadCardNo(number), 0);
    // The serial is padded with zeros to ten digits, which with the terminator fills the 11-byte
    // buffer.
    EXPECT_STREQ(number, "0020240001");

    ASSERT_TRUE(sim.LoadCard(data1));
    ASSERT_EQ(TQReadCard(), 0);  // the fresh card's image is still loaded
    Data1Record r;
    ASSERT_EQ(TQGetCardData1(&r), 0);
    EXPECT_EQ(Str(r.Data1Text1), "hello");
    EXPECT_EQ(Str(r.Data1Text8), "world");
    EXPECT_EQ(+r.Data1Byte, 3);
    EXPECT_EQ(+r.HeadValue, 9);
    EXPECT_EQ(TQGetCardType(&type), 0);
    EXPECT_EQ(type, 2);
}

}  // namespace
}  // namespace tq::testing
