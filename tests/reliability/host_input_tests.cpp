// What a careless host may hand the library: no context, null pointers,
// port numbers of every class, calls in any order, texts without
// terminators or far too long, and type codes the card cannot carry.

#include <stdlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "api/card_access.h"
#include "api/context.h"
#include "reliability_support.h"

namespace tq::testing {
namespace {

const std::string kDataLengthError = "TQ\xBF\xA8\xCA\xFD\xBE\xDD\xB3\xA4\xB6\xC8\xB4\xED\xCE\xF3";

// Every export called with valid, marked buffers: all must return -1 and
// leave the buffers alone while no context exists.
void ExpectEveryExportRefuses() {
    std::uint8_t buffer[400];
    std::memset(buffer, 0xEE, sizeof buffer);
    char* text = reinterpret_cast<char*>(buffer);
    const CardStruct cardStruct{};
    const std::pair<const char*, std::function<short()>> calls[] = {
        {"TQBeep", [] { return TQBeep(1); }},
        {"TQGetMessage", [&] { return TQGetMessage(text, 64); }},
        {"TQGetMessageUtf8", [&] { return TQGetMessageUtf8(text, 64); }},
        {"TQReadCard", [] { return TQReadCard(); }},
        {"TQGetSerial", [&] { return TQGetSerial(reinterpret_cast<unsigned int*>(buffer)); }},
        {"TQGetCardType", [&] { return TQGetCardType(buffer); }},
        {"TQSetCardType", [] { return TQSetCardType(2); }},
        {"TQGetPassword", [&] { return TQGetPassword(text); }},
        {"TQSetPassword", [] { return TQSetPassword("x"); }},
        {"TQGetPublishOperator", [&] { return TQGetPublishOperator(text); }},
        {"TQSetPublishOperator", [] { return TQSetPublishOperator("x"); }},
        {"TQWriteCard", [] { return TQWriteCard(); }},
        {"TQReadCardNo", [&] { return TQReadCardNo(text); }},
        {"TQReadCardType", [&] { return TQReadCardType(buffer); }},
        {"TQReadCardPassword", [&] { return TQReadCardPassword(text); }},
        {"TQWriteCardTypeAndPassword", [] { return TQWriteCardTypeAndPassword(2, "01234567890"); }},
        {"TQClearCard", [] { return TQClearCard(); }},
        {"TQSetCardStruct", [&] { return TQSetCardStruct(&cardStruct); }},
        {"TQGetCardPersonInfo", [&] { return TQGetCardPersonInfo(buffer); }},
        {"TQGetCardHead", [&] { return TQGetCardHead(buffer); }},
        {"TQGetCardData1", [&] { return TQGetCardData1(buffer); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), -1) << name;
        EXPECT_EQ(Bytes(buffer, buffer + sizeof buffer), Bytes(sizeof buffer, 0xEE)) << name;
    }
    EXPECT_EQ(CurrentContext, nullptr);
}

TEST(NoContext, EveryExportRefusesBeforeOpenAndAfterClose) {
    ExpectEveryExportRefuses();
    ASSERT_EQ(TQOpen(0, 9600), 1);
    TQClose();
    ExpectEveryExportRefuses();
    TQClose();
    TQClose();
    ExpectEveryExportRefuses();
    ASSERT_EQ(TQOpen(0, 9600), 1);  // and the library still opens afterwards
    EXPECT_EQ(StatusNow(), 0);
    TQClose();
}

// On an unconnected context a null pointer must be refused before anything
// else: a connect attempt or a lazy read would leave status 1 behind.
TEST(NullPointers, RefusedBeforeConnectingOrReading) {
    ASSERT_EQ(TQOpen(0, 9600), 1);
    const std::pair<const char*, std::function<short()>> calls[] = {
        {"TQGetSerial", [] { return TQGetSerial(nullptr); }},
        {"TQGetCardType", [] { return TQGetCardType(nullptr); }},
        {"TQGetPassword", [] { return TQGetPassword(nullptr); }},
        {"TQGetPublishOperator", [] { return TQGetPublishOperator(nullptr); }},
        {"TQSetPassword", [] { return TQSetPassword(nullptr); }},
        {"TQSetPublishOperator", [] { return TQSetPublishOperator(nullptr); }},
        {"TQReadCardNo", [] { return TQReadCardNo(nullptr); }},
        {"TQReadCardType", [] { return TQReadCardType(nullptr); }},
        {"TQReadCardPassword", [] { return TQReadCardPassword(nullptr); }},
        {"TQWriteCardTypeAndPassword", [] { return TQWriteCardTypeAndPassword(2, nullptr); }},
        {"TQSetCardStruct", [] { return TQSetCardStruct(nullptr); }},
        {"TQGetCardPersonInfo", [] { return TQGetCardPersonInfo(nullptr); }},
        {"TQGetCardHead", [] { return TQGetCardHead(nullptr); }},
        {"TQGetCardData1", [] { return TQGetCardData1(nullptr); }},
        {"TQGetMessage", [] { return TQGetMessage(nullptr, 16); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), -1) << name;
        char text[64] = "marker";
        EXPECT_EQ(TQGetMessage(text, sizeof text), 0) << name;
        EXPECT_STREQ(text, "") << name;  // no status was ever set
    }
    EXPECT_EQ(CurrentContext->PortOpen, 0);
    TQClose();
}

class HostInputTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        for (const char* name : {"TQCARD_COM1", "TQCARD_COM256"}) {
            setenv(name, sim.SlavePath().c_str(), 1);
        }
        Insert(GenuineCard());
    }
    void TearDown() override {
        SimTest::TearDown();
        unsetenv("TQCARD_COM1");
        unsetenv("TQCARD_COM256");
    }
    static int OpenEntries() {
        int open = 0;
        for (PortHandle entry : PortTable) {
            open += entry != kNoPort ? 1 : 0;
        }
        return open;
    }
};

struct PortCase {
    unsigned short port;
    short result;
    short status;
    int portOpen;
    std::uint16_t currentPort;
};

// 1..256 name COM1..COM256 (here the simulator); 0 opens nothing; the rest
// cannot be opened and touch no table entry.
const PortCase kPortCases[] = {
    {0, 1, 0, 0, 0},      {1, 1, 0, 1, 0},          {256, 1, 0, 1, 255},
    {257, -1, 1, 0, 256}, {65535, -1, 1, 0, 65534},
};

TEST_F(HostInputTest, EveryClassOfPortNumber) {
    for (const PortCase& p : kPortCases) {
        sim.ClearLog();
        EXPECT_EQ(TQOpen(p.port, kBaud), p.result) << p.port;
        EXPECT_EQ(StatusNow(), p.status) << p.port;
        EXPECT_EQ(CurrentContext->PortOpen, p.portOpen) << p.port;
        EXPECT_EQ(CurrentContext->PortNumber, p.port) << p.port;
        if (p.port != 0) {
            EXPECT_EQ(CurrentPort, p.currentPort) << p.port;
        }
        EXPECT_EQ(OpenEntries(), p.portOpen) << p.port;
        EXPECT_EQ(RequestCount(0xE0), p.portOpen == 1 ? 1u : 0u) << p.port;
        if (p.result == -1) {
            // The context stays and tries again on the next connecting call.
            char number[11];
            EXPECT_EQ(TQReadCardNo(number), 1) << p.port;
        }
        TQClose();
        EXPECT_EQ(OpenEntries(), 0) << p.port;
    }
}

TEST_F(HostInputTest, OpeningAgainEndsThePreviousContextAndItsCard) {
    ASSERT_EQ(TQOpen(kPort, kBaud), 1);
    ASSERT_EQ(TQReadCard(), 0);
    ASSERT_EQ(TQSetPublishOperator("first"), 0);
    ASSERT_EQ(TQOpen(1, kBaud), 1);  // the same module, through another port number
    EXPECT_EQ(PortTable[kPort - 1], kNoPort);
    EXPECT_NE(PortTable[0], kNoPort);
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0u);
    EXPECT_EQ(CurrentContext->Image.PublishOperator[0], 0);  // a new context's empty operator
    EXPECT_EQ(TQSetPassword("x"), 6);

    // A failed open ends the previous context all the same.
    EXPECT_EQ(TQOpen(257, kBaud), -1);
    EXPECT_EQ(PortTable[0], kNoPort);
    EXPECT_EQ(TQOpen(kPort, kBaud), 1);
    EXPECT_EQ(TQReadCard(), 0);
}

// Each export on a context without a port: the connecting ones report the
// port conflict, the trailer operations find no link, the image ones find
// no image; no buffer changes beyond what each promises.
TEST_F(HostInputTest, EveryExportOnAnUnconnectedContext) {
    ASSERT_EQ(TQOpen(0, kBaud), 1);
    std::uint8_t buffer[300];
    auto reset = [&] { std::memset(buffer, 0xEE, sizeof buffer); };
    auto untouched = [&] { return Bytes(buffer, buffer + sizeof buffer) == Bytes(300, 0xEE); };
    char* text = reinterpret_cast<char*>(buffer);

    struct Row {
        const char* name;
        std::function<short()> call;
        short result;
        short status;
    };
    const CardStruct cardStruct{};
    const Row rows[] = {
        {"TQBeep", [] { return TQBeep(1); }, 1, 1},
        {"TQReadCard", [] { return TQReadCard(); }, 1, 1},
        {"TQGetSerial", [&] { return TQGetSerial(reinterpret_cast<unsigned int*>(buffer)); }, 1, 1},
        {"TQGetCardType", [&] { return TQGetCardType(buffer); }, 1, 1},
        {"TQGetPassword", [&] { return TQGetPassword(text); }, 1, 1},
        {"TQGetPublishOperator", [&] { return TQGetPublishOperator(text); }, 1, 1},
        {"TQSetCardType", [] { return TQSetCardType(2); }, 6, 6},
        {"TQSetPassword", [] { return TQSetPassword("pw"); }, 6, 6},
        {"TQSetPublishOperator", [] { return TQSetPublishOperator("op"); }, 6, 6},
        {"TQWriteCard", [] { return TQWriteCard(); }, 1, 1},
        {"TQClearCard", [] { return TQClearCard(); }, 4, 4},
        {"TQSetCardStruct", [&] { return TQSetCardStruct(&cardStruct); }, -1, 6},
        {"TQGetCardPersonInfo", [&] { return TQGetCardPersonInfo(buffer); }, -1, 1},
        {"TQGetCardHead", [&] { return TQGetCardHead(buffer); }, -1, 1},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(TQBeep(0), 0);  // status 0 again, so each row must set its own
        reset();
        EXPECT_EQ(row.call(), row.result) << row.name;
        EXPECT_EQ(StatusNow(), row.status) << row.name;
        EXPECT_TRUE(untouched()) << row.name;
    }

    // The password read clears its first four bytes before it fails.
    reset();
    EXPECT_EQ(TQReadCardPassword(text), 1);
    EXPECT_EQ(Bytes(buffer, buffer + 12),
              (Bytes{0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    // The data-1 record is always handed out, framed, with the failure words.
    reset();
    Data1Record& d = *reinterpret_cast<Data1Record*>(buffer);
    EXPECT_EQ(TQGetCardData1(buffer), -1);
    EXPECT_EQ(+d.RecordLength, 279u);
    EXPECT_EQ(+d.ErrorFlag, 1u);
    EXPECT_EQ(std::string(d.Data1Message), kDataLengthError);
    EXPECT_EQ(buffer[279], 0xEE);
    EXPECT_TRUE(Requests().empty());
}

// Host texts in buffers exactly as long as the library may read them
// (heap blocks, so a sanitizer sees any read past them), and texts far
// longer than their fields.
TEST_F(HostInputTest, UnterminatedAndVeryLongTexts) {
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);

    std::unique_ptr<char[]> password(new char[10]);
    std::memset(password.get(), 'P', 10);
    EXPECT_EQ(TQSetPassword(password.get()), 0);
    EXPECT_EQ(std::string(CurrentContext->Image.Password, 11), std::string(10, 'P') + '\0');
    std::unique_ptr<char[]> op(new char[11]);
    std::memset(op.get(), 'O', 11);
    EXPECT_EQ(TQSetPublishOperator(op.get()), 0);
    EXPECT_EQ(std::string(CurrentContext->Image.PublishOperator, 12), std::string(11, 'O') + '\0');

    const std::string huge(100000, 'L');
    EXPECT_EQ(TQSetPassword(huge.c_str()), 0);
    EXPECT_EQ(std::string(CurrentContext->Image.Password, 11), std::string(10, 'L') + '\0');
    EXPECT_EQ(TQSetPublishOperator(huge.c_str()), 0);
    EXPECT_EQ(std::string(CurrentContext->Image.PublishOperator, 12), std::string(11, 'L') + '\0');

    // The trailer write reads exactly 11 raw bytes.
    std::unique_ptr<char[]> raw(new char[11]);
    std::memset(raw.get(), 'R', 11);
    EXPECT_EQ(TQWriteCardTypeAndPassword(2, raw.get()), 0);
    std::unique_ptr<char[]> back(new char[11]);
    EXPECT_EQ(TQReadCardPassword(back.get()), 0);
    EXPECT_EQ(std::string(back.get(), 11), std::string(11, 'R'));
    std::unique_ptr<char[]> number(new char[11]);
    EXPECT_EQ(TQReadCardNo(number.get()), 0);
    EXPECT_EQ(std::string(number.get()), "0016909060");
}

// A CardStruct without a single zero byte, in a block of exactly 177 bytes:
// every text comes back cut to its width less one.
TEST_F(HostInputTest, CardStructWithoutTerminators) {
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[177]);
    std::memset(raw.get(), 'T', 177);
    raw[0] = 2;
    ASSERT_EQ(TQSetCardStruct(raw.get()), 0);

    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[206]);
    ASSERT_EQ(TQGetCardPersonInfo(out.get()), 0);
    const PersonInfoRecord& r = *reinterpret_cast<const PersonInfoRecord*>(out.get());
    const std::pair<const char*, std::size_t> fields[] = {
        {r.PersonText1, 9},  {r.PersonText2, 3},  {r.PersonText3, 19}, {r.PersonText4, 31},
        {r.PersonText5, 31}, {r.PersonText6, 31}, {r.PersonText7, 11},
    };
    for (const auto& [field, width] : fields) {
        EXPECT_EQ(std::string(field, width), std::string(width - 1, 'T') + '\0');
    }
    EXPECT_EQ(std::memcmp(&r.PersonValue1, raw.get() + 157, 20), 0);
    EXPECT_EQ(r.StatusText[0], 0);

    std::unique_ptr<char[]> password(new char[11]);
    ASSERT_EQ(TQGetPassword(password.get()), 0);
    EXPECT_EQ(std::string(password.get(), 11), std::string(10, 'T') + '\0');
    std::unique_ptr<char[]> op(new char[11]);
    ASSERT_EQ(TQGetPublishOperator(op.get()), 0);
    EXPECT_EQ(std::string(op.get(), 11), std::string(11, 'T'));  // fills the buffer
}

// Every type code through the trailer write: those with a letter are
// written and read back, the others are refused without a request.
TEST_F(HostInputTest, EveryTypeCodeThroughTheTrailerWrite) {
    OpenReader();
    const std::set<int> writable = {1, 2, 4, 5, 6, 7, 8, 9, 106, 107, 108, 109, 110};
    for (int code = 0; code < 256; ++code) {
        sim.ClearLog();
        const short r = TQWriteCardTypeAndPassword(static_cast<unsigned char>(code), "01234567890");
        if (writable.count(code) == 0) {
            EXPECT_EQ(r, 8) << code;
            EXPECT_TRUE(Requests().empty()) << code;
            continue;
        }
        EXPECT_EQ(r, 0) << code;
        unsigned char type = 0xEE;
        EXPECT_EQ(TQReadCardType(&type), 0) << code;
        EXPECT_EQ(type, code);
    }
}

// Codes the whole-card write has no letter for: refused after the header
// reads, with the card and the image left as they were.
TEST_F(HostInputTest, WriteRefusesCodesWithoutALetter) {
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    const Card before = OnCard();
    for (unsigned char code : {3, 10, 11, 16, 105, 111, 255}) {
        ASSERT_EQ(TQSetCardType(code), 0);
        sim.ClearLog();
        EXPECT_EQ(TQWriteCard(), 8) << int(code);
        EXPECT_EQ(RequestCount(0xF2), 0u) << int(code);
        EXPECT_EQ(CurrentContext->Image.CardType, code);
        EXPECT_EQ(CurrentContext->Image.DataLength, 100);
    }
    EXPECT_EQ(OnCard(), before);
}

}  // namespace
}  // namespace tq::testing
