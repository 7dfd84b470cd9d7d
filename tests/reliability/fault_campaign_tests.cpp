// The fault campaign: every export that talks to the reader, against every
// fault the simulated module can commit, over a real pty. Each case checks
// the status the export returns, that the host's buffers and the card image
// change only as promised, and that a card is never left in a state the
// write rules do not allow; a failed write, repeated, must finish the card.

#include <cstring>
#include <string>
#include <vector>

#include "api/card_access.h"
#include "api/context.h"
#include "config/constants.h"
#include "memory_link.h"
#include "reliability_support.h"

namespace tq::testing {
namespace {

enum class Op {
    Open,
    Beep,
    ReadCard,
    Getters,
    WriteCard,
    ReadCardNo,
    ReadCardType,
    ReadCardPassword,
    WriteTypeAndPassword,
    ClearCard,
    SetCardStruct,
    Records,
};

// A fault the simulator commits, and what the export should end with.
struct Case {
    std::string name;
    Op op;
    std::string fault;  // simulator fault text, or "absent": no card on the reader
    short expected;
    // For whole-card writes: the chunk the write stops at (-1: no chunk is
    // sent or the write succeeds; -2: one fails, which one depends on timing).
    int failingChunk = -1;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.fault << " -> " << c.expected;
}

struct FaultClass {
    const char* name;
    const char* items;  // appended to "<command>:"
    short frameStatus;  // what a single framed exchange folds into
    bool wholeCardFails;
};

// The faults of a single framed exchange and of the whole-card frames. A
// frame error is "reader error" (2); the status byte classes fold as the
// status table says; the whole-card transfers turn every bad answer into
// "invalid card" (3), whatever its status byte.
const FaultClass kFaults[] = {
    {"NoAnswer", "noanswer", 2, true},       {"LateAnswer", "late=700", 2, true},
    {"WrongStation", "station=2", 2, false},  // whole-card frames do not check it
    {"BadXor", "badxor", 2, true},           {"WrongEcho", "echo=0x11", 2, true},
    {"Status241", "status=241", 3, true},    {"Status242", "status=242", 3, true},
    {"Status243", "status=243", 4, true},    {"Status244", "status=244", 4, true},
    {"Status245", "status=245", 4, true},    {"StatusOther", "status=0x20", 100, true},
    {"Status247", "status=247", 100, true},  {"Truncated", "truncate=3", 2, true},
    {"Noise", "noise=3", 2, true},           {"LateInTime", "late=15", 0, false},
    {"ExtraBytes", "extra=4", 0, false},
};

// Retried exchanges recover from a fault that strikes once; the beeper's
// status is its last beep's.
const FaultClass kOnce = {"OnceThenRecovers", "badxor:count=1", 0, true};

std::vector<Case> FramedCases(const char* opName, Op op, const char* command, bool retried) {
    std::vector<Case> cases;
    for (const FaultClass& f : kFaults) {
        cases.push_back({std::string(opName) + "_" + f.name, op,
                         std::string(command) + ":" + f.items, f.frameStatus});
    }
    if (retried || op == Op::Beep) {
        cases.push_back({std::string(opName) + "_" + kOnce.name, op,
                         std::string(command) + ":" + kOnce.items, 0});
    }
    return cases;
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    auto add = [&](std::vector<Case> more) { cases.insert(cases.end(), more.begin(), more.end()); };

    // The open ends with status 0 whatever its three beeps returned.
    cases.push_back({"Open_BeepNoAnswer", Op::Open, "E5:noanswer", 1});
    cases.push_back({"Open_BeepStatus243", Op::Open, "E5:status=243", 1});

    add(FramedCases("Beep", Op::Beep, "E5", false));
    add(FramedCases("ReadCardType", Op::ReadCardType, "E3", true));
    add(FramedCases("ReadCardPassword", Op::ReadCardPassword, "E3", true));
    add(FramedCases("WriteTypeAndPassword", Op::WriteTypeAndPassword, "E4", true));
    add(FramedCases("ClearCard", Op::ClearCard, "E4", true));
    add(FramedCases("WriteCardSerial", Op::WriteCard, "E7", true));

    // The card number only ever reports "card not ready".
    for (Case c : FramedCases("ReadCardNo", Op::ReadCardNo, "E7", true)) {
        c.expected = c.expected == 0 ? 0 : 4;
        cases.push_back(c);
    }

    for (const FaultClass& f : kFaults) {
        cases.push_back({std::string("ReadCard_") + f.name, Op::ReadCard,
                         std::string("ED:") + f.items, f.wholeCardFails ? short{3} : short{0}});
        cases.push_back({std::string("WriteCardChunk_") + f.name, Op::WriteCard,
                         std::string("F2:") + f.items, f.wholeCardFails ? short{3} : short{0},
                         f.wholeCardFails ? 0 : -1});
    }
    // The late acknowledgement's chunk is written after the write gave up.
    for (Case& c : cases) {
        if (c.name == "WriteCardChunk_LateAnswer") {
            c.failingChunk = -2;
        }
    }
    cases.push_back({"ReadCard_Absent", Op::ReadCard, "absent", 3});
    cases.push_back({"ReadCard_OnceIsNotRetried", Op::ReadCard, "ED:badxor:count=1", 3});

    // A header block that cannot be read stops the write before any chunk.
    cases.push_back({"WriteCardHeader_NoAnswer", Op::WriteCard, "E3:noanswer", 2});
    cases.push_back({"WriteCardHeader_Status241", Op::WriteCard, "E3:status=241", 3});
    cases.push_back({"WriteCardHeader_Status244", Op::WriteCard, "E3:status=244", 4});
    cases.push_back({"WriteCardHeader_StatusOther", Op::WriteCard, "E3:status=0x20", 100});
    cases.push_back({"WriteCardHeader_OnceThenRecovers", Op::WriteCard, "E3:badxor:count=1", 0});

    // A chunk the module refuses, early, in the middle and last.
    for (int k : {0, 7, 15}) {
        cases.push_back({"WriteCardChunk" + std::to_string(k) + "_Refused", Op::WriteCard,
                         "F2:chunk=" + std::to_string(k) + ":count=1", 3, k});
    }
    cases.push_back(
        {"WriteCardChunk7_RefusedNotReady", Op::WriteCard, "F2:chunk=7:status=243:count=1", 3, 7});
    cases.push_back(
        {"WriteCardChunk15_Unacknowledged", Op::WriteCard, "F2:chunk=15:noanswer:count=1", 3, 15});

    // The card taken away after n requests.
    cases.push_back({"WriteCard_Absent", Op::WriteCard, "absent", 4});
    cases.push_back({"WriteCard_RemovedAfterSerial", Op::WriteCard, "any:remove-after=1", 4});
    cases.push_back({"WriteCard_RemovedAfterHeader", Op::WriteCard, "any:remove-after=3", 3, 0});
    cases.push_back({"WriteCard_RemovedAfterFiveChunks", Op::WriteCard, "F2:remove-after=5", 3, 5});
    cases.push_back({"WriteCard_RemovedAfterLastChunk", Op::WriteCard, "F2:remove-after=16", 0});
    cases.push_back({"ReadCardNo_Absent", Op::ReadCardNo, "absent", 4});
    cases.push_back({"ReadCardType_Absent", Op::ReadCardType, "absent", 4});
    cases.push_back({"WriteTypeAndPassword_Absent", Op::WriteTypeAndPassword, "absent", 4});
    cases.push_back({"ClearCard_Absent", Op::ClearCard, "absent", 4});

    cases.push_back({"Getters_BadXor", Op::Getters, "ED:badxor", 3});
    cases.push_back({"Getters_Status243", Op::Getters, "ED:status=243", 3});
    cases.push_back({"Records_BadXor", Op::Records, "ED:badxor", -1});
    cases.push_back({"Records_Absent", Op::Records, "absent", -1});

    cases.push_back({"SetCardStruct_ChunkRefused", Op::SetCardStruct, "F2:chunk=4:count=1", -1, 4});
    cases.push_back({"SetCardStruct_SerialNoAnswer", Op::SetCardStruct, "E7:noanswer", -1});
    cases.push_back(
        {"SetCardStruct_RemovedAfterTenChunks", Op::SetCardStruct, "F2:remove-after=10", -1, 10});
    return cases;
}

// Whether the module carries out a request under this fault: a status it
// reports, an unanswered request and a missing card leave the card alone.
bool CarriedOut(const std::string& fault) {
    return fault.find("status=") == std::string::npos &&
           fault.find("noanswer") == std::string::npos && fault != "absent";
}

CardStruct Person() {
    CardStruct s{};
    s.CardTypeCode = 2;
    std::memcpy(s.Password, "9876543210", 10);
    std::memcpy(s.PublishOperator, "clerk-07", 8);
    std::memcpy(s.PersonText1, "ZHANG", 5);
    s.PersonValue1 = 12.5;
    s.PersonNumber = 77;
    return s;
}

class FaultCampaign : public SimTest, public ::testing::WithParamInterface<Case> {
  protected:
    const Case& c = GetParam();
    Card before{};

    void Arm() {
        sim.ClearLog();
        if (c.fault == "absent") {
            sim.RemoveCard();
        } else {
            ASSERT_TRUE(sim.AddFault(c.fault)) << c.fault;
        }
    }
    void Disarm() {
        Quiesce(sim);
        sim.ClearFaults();
        if (!sim.CardPresent()) {
            ASSERT_TRUE(sim.ReinsertCard());
        }
    }
    // A status export's result: as the case says, and the context's own.
    void ExpectStatus(short result) {
        EXPECT_EQ(result, c.expected) << c.fault;
        EXPECT_EQ(StatusNow(), result);
    }
    // Trailer bytes of `block` on the card are either as before or `written`.
    void ExpectBlockOldOrNew(int block, const Card& now, const Bytes& written, bool mayBeNew) {
        const Bytes old(before.begin() + BlockAt(block), before.begin() + BlockAt(block) + 16);
        const Bytes got(now.begin() + BlockAt(block), now.begin() + BlockAt(block) + 16);
        if (mayBeNew) {
            EXPECT_TRUE(got == old || got == written) << "block " << block;
        } else {
            EXPECT_EQ(got, old) << "block " << block;
        }
    }

    void RunOpen();
    void RunBeep();
    void RunReadCard();
    void RunGetters();
    void RunWriteCard();
    void RunReadCardNo();
    void RunReadCardType();
    void RunReadCardPassword();
    void RunWriteTypeAndPassword();
    void RunClearCard();
    void RunSetCardStruct();
    void RunRecords();
    // After a failed whole-card write: the sectors before the failing chunk
    // are new, those after it old, and a repeated write finishes the card.
    void ExpectPartialThenRepeat(const CardImage& image);
};

void FaultCampaign::RunOpen() {
    ASSERT_TRUE(sim.AddFault(c.fault));
    EXPECT_EQ(TQOpen(kPort, kBaud), c.expected);
    EXPECT_EQ(StatusNow(), 0);
    EXPECT_EQ(CurrentContext->PortOpen, 1);
    EXPECT_EQ(RequestCount(0xE5), 3u);
}

void FaultCampaign::RunBeep() {
    OpenReader();
    Arm();
    ExpectStatus(TQBeep(2));
    EXPECT_EQ(RequestCount(0xE5), 2u);  // never retried
    EXPECT_EQ(RequestCount(0xE0), 0u);  // never reconnects
}

void FaultCampaign::RunReadCard() {
    OpenReader();
    Arm();
    ExpectStatus(TQReadCard());
    EXPECT_EQ(RequestCount(0xED), 1u);  // never retried
    const CardImage& image = CurrentContext->Image;
    if (c.expected == 0) {
        EXPECT_EQ(image.CardSerial, 0x01020304u);
        EXPECT_EQ(image.DataLength, 100);
        EXPECT_EQ(Bytes(image.DataArea, image.DataArea + 100), Pattern(100, 1));
    } else {
        EXPECT_EQ(image.CardSerial, 0u);
        EXPECT_EQ(image.DataLength, 0);
        EXPECT_EQ(Bytes(image.DataArea, image.DataArea + sizeof image.DataArea),
                  Bytes(sizeof image.DataArea, 0));
    }
}

void FaultCampaign::RunGetters() {
    OpenReader();
    Arm();
    unsigned int serial = 0xEEEEEEEE;
    unsigned char type = 0xEE;
    char password[11];
    char op[11];
    std::memset(password, 'z', sizeof password);
    std::memset(op, 'z', sizeof op);
    ExpectStatus(TQGetSerial(&serial));
    ExpectStatus(TQGetCardType(&type));
    ExpectStatus(TQGetPassword(password));
    ExpectStatus(TQGetPublishOperator(op));
    EXPECT_EQ(RequestCount(0xED), 4u);  // each getter tried to read the card
    EXPECT_EQ(serial, 0xEEEEEEEEu);
    EXPECT_EQ(type, 0xEE);
    EXPECT_EQ(std::string(password, 11), std::string(11, 'z'));
    EXPECT_EQ(std::string(op, 11), std::string(11, 'z'));
}

void FaultCampaign::ExpectPartialThenRepeat(const CardImage& image) {
    const std::uint32_t chunks = RequestCount(0xF2);
    Disarm();
    const Card partial = OnCard();
    EXPECT_EQ(std::memcmp(partial.data(), before.data(), 16), 0) << "block 0 was written";
    if (c.failingChunk == -1) {
        EXPECT_EQ(chunks, 0u);
        EXPECT_EQ(partial, before);
    } else {
        ASSERT_GE(chunks, 1u);
        if (c.failingChunk >= 0) {
            EXPECT_EQ(chunks - 1, static_cast<std::uint32_t>(c.failingChunk));
        }
    }
    // The image is kept, bound to the card in front of the reader.
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0x01020304u);
    EXPECT_EQ(CurrentContext->Image.DataLength, image.DataLength);
    EXPECT_EQ(std::memcmp(CurrentContext->Image.DataArea, image.DataArea, image.DataLength), 0);

    ASSERT_EQ(TQWriteCard(), 0);
    const Card full = OnCard();
    const int failing = static_cast<int>(chunks) - 1;
    for (int s = 0; s < 16; ++s) {
        if (chunks == 0 || s > failing) {
            EXPECT_EQ(SectorBytes(partial, s), SectorBytes(before, s)) << "sector " << s;
        } else if (s < failing) {
            EXPECT_EQ(SectorBytes(partial, s), SectorBytes(full, s)) << "sector " << s;
        } else if (c.failingChunk >= 0 && !CarriedOut(c.fault)) {
            EXPECT_EQ(SectorBytes(partial, s), SectorBytes(before, s)) << "failing sector " << s;
        } else {
            EXPECT_TRUE(SectorBytes(partial, s) == SectorBytes(before, s) ||
                        SectorBytes(partial, s) == SectorBytes(full, s))
                << "failing sector " << s;
        }
    }
}

void FaultCampaign::RunWriteCard() {
    Insert(GenuineCard());
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    ASSERT_EQ(TQSetCardType(5), 0);
    ASSERT_EQ(TQSetPassword("pw-new"), 0);
    ASSERT_EQ(TQSetPublishOperator("op-new"), 0);
    const Bytes data = Pattern(750, 0x33);
    ASSERT_EQ(SetDataArea(*CurrentContext, 750, data.data()), 0);
    const CardImage image = CurrentContext->Image;
    before = OnCard();
    Arm();
    ExpectStatus(TQWriteCard());
    if (c.expected == 0) {
        EXPECT_EQ(CurrentContext->Image.CardSerial, 0u);
        Disarm();
    } else {
        ExpectPartialThenRepeat(image);
    }
    // Whatever happened on the way, the finished card reads back as the image.
    ASSERT_EQ(TQReadCard(), 0);
    const CardImage& back = CurrentContext->Image;
    EXPECT_EQ(back.CardType, 5);
    EXPECT_EQ(std::memcmp(back.Password, image.Password, sizeof image.Password), 0);
    EXPECT_EQ(std::memcmp(back.PublishOperator, image.PublishOperator, 12), 0);
    EXPECT_EQ(back.DataLength, 750);
    EXPECT_EQ(Bytes(back.DataArea, back.DataArea + 750), data);
}

void FaultCampaign::RunReadCardNo() {
    Insert(GenuineCard());
    OpenReader();
    Arm();
    char number[12];
    std::memset(number, 'z', sizeof number);
    ExpectStatus(TQReadCardNo(number));
    if (c.expected == 0) {
        EXPECT_EQ(std::string(number, 11), std::string("0016909060") + '\0');
    } else {
        EXPECT_EQ(std::string(number, 11), std::string(11, 'z'));
    }
    EXPECT_EQ(number[11], 'z');
}

void FaultCampaign::RunReadCardType() {
    Insert(GenuineCard());
    OpenReader();
    Arm();
    unsigned char type = 0xEE;
    ExpectStatus(TQReadCardType(&type));
    EXPECT_EQ(type, c.expected == 0 ? 2 : 0xEE);
}

void FaultCampaign::RunReadCardPassword() {
    Insert(GenuineCard());
    OpenReader();
    Arm();
    char password[12];
    std::memset(password, 'z', sizeof password);
    ExpectStatus(TQReadCardPassword(password));
    if (c.expected == 0) {
        EXPECT_EQ(std::string(password, 11), "1234567890" + std::string(1, '\0'));
    } else {
        // The first block failed: the leading four bytes are cleared, no more.
        EXPECT_EQ(std::string(password, 11), std::string(4, '\0') + std::string(7, 'z'));
    }
    EXPECT_EQ(password[11], 'z');
}

void FaultCampaign::RunWriteTypeAndPassword() {
    Insert(GenuineCard());
    OpenReader();
    before = OnCard();
    Arm();
    const char password[11] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K'};
    ExpectStatus(TQWriteCardTypeAndPassword(106, password));
    Disarm();
    const Card now = OnCard();
    if (c.expected == 0) {
        EXPECT_EQ(now[BlockAt(23) + 9], 'd');
        EXPECT_EQ(std::memcmp(&now[KeyBAt(23)], password, 6), 0);
        EXPECT_EQ(std::memcmp(&now[KeyBAt(27)], password + 6, 5), 0);
        return;
    }
    // Block 23 failed: block 27 was never sent; block 23 only changed where
    // the module carried the write out but its answer went wrong.
    Bytes block23(before.begin() + BlockAt(23), before.begin() + BlockAt(23) + 16);
    block23[9] = 'd';
    std::memcpy(&block23[10], password, 6);
    ExpectBlockOldOrNew(23, now, block23, CarriedOut(c.fault));
    ExpectBlockOldOrNew(27, now, {}, false);
    for (const Bytes& request : Requests()) {
        EXPECT_EQ(request[3], 23) << "a write after the failing block";
    }
    Card rest = now;
    std::copy(before.begin() + BlockAt(23), before.begin() + BlockAt(24),
              rest.begin() + BlockAt(23));
    EXPECT_EQ(rest, before);
}

void FaultCampaign::RunClearCard() {
    Insert(GenuineCard());
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    ASSERT_EQ(TQSetPublishOperator("kept"), 0);
    before = OnCard();
    Arm();
    ExpectStatus(TQClearCard());
    // Emptied once the write was tried, whatever it returned.
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0u);
    EXPECT_EQ(CurrentContext->Image.DataLength, 0);
    EXPECT_EQ(std::string(CurrentContext->Image.PublishOperator), "kept");
    Disarm();
    const Card now = OnCard();
    if (c.expected != 0) {
        Bytes cleared(before.begin() + BlockAt(23), before.begin() + BlockAt(23) + 16);
        cleared[9] = 0x69;
        std::memcpy(&cleared[10], config::DefaultPassword, 6);
        ExpectBlockOldOrNew(23, now, cleared, CarriedOut(c.fault));
    } else {
        EXPECT_EQ(now[BlockAt(23) + 9], 0x69);
    }
    // A second clear has no image to work on.
    sim.ClearLog();
    EXPECT_EQ(TQClearCard(), 4);
    EXPECT_TRUE(Requests().empty());
}

void FaultCampaign::RunSetCardStruct() {
    Insert(GenuineCard());
    OpenReader();
    ASSERT_EQ(TQReadCard(), 0);
    before = OnCard();
    Arm();
    const CardStruct s = Person();
    EXPECT_EQ(TQSetCardStruct(&s), c.expected);
    const CardImage image = CurrentContext->Image;
    // The edits stay in the image for a repeat.
    EXPECT_EQ(image.CardType, 2);
    EXPECT_EQ(std::string(image.Password, 10), "9876543210");
    EXPECT_EQ(std::string(image.PublishOperator), "clerk-07");
    EXPECT_EQ(image.DataLength, 210);
    ExpectPartialThenRepeat(image);
    PersonInfoRecord r;
    ASSERT_EQ(TQGetCardPersonInfo(&r), 0);
    EXPECT_STREQ(r.PersonText1, "ZHANG");
    EXPECT_EQ(+r.PersonValue1, 12.5);
    EXPECT_EQ(+r.PersonNumber, 77);
}

void FaultCampaign::RunRecords() {
    Insert(GenuineCard());
    OpenReader();
    Arm();
    std::uint8_t person[206];
    std::uint8_t head[24];
    std::memset(person, 0xEE, sizeof person);
    std::memset(head, 0xEE, sizeof head);
    EXPECT_EQ(TQGetCardPersonInfo(person), -1);
    EXPECT_EQ(Bytes(person, person + 206), Bytes(206, 0xEE));
    EXPECT_EQ(TQGetCardHead(head), -1);
    EXPECT_EQ(Bytes(head, head + 24), Bytes(24, 0xEE));
    Data1Record d;
    std::memset(&d, 0xEE, sizeof d);
    EXPECT_EQ(TQGetCardData1(&d), -1);
    EXPECT_EQ(+d.RecordLength, 279u);
    EXPECT_EQ(std::string(d.RecordTag, 4), "15CZ");
    EXPECT_EQ(+d.ErrorFlag, 1u);
    EXPECT_STREQ(d.Data1Message, "TQ\xBF\xA8\xCA\xFD\xBE\xDD\xB3\xA4\xB6\xC8\xB4\xED\xCE\xF3");
    EXPECT_EQ(StatusNow(), 3);  // the failed card read tells why
}

TEST_P(FaultCampaign, ExportKeepsItsPromises) {
    switch (c.op) {
        case Op::Open:
            RunOpen();
            break;
        case Op::Beep:
            RunBeep();
            break;
        case Op::ReadCard:
            Insert(GenuineCard());
            RunReadCard();
            break;
        case Op::Getters:
            Insert(GenuineCard());
            RunGetters();
            break;
        case Op::WriteCard:
            RunWriteCard();
            break;
        case Op::ReadCardNo:
            RunReadCardNo();
            break;
        case Op::ReadCardType:
            RunReadCardType();
            break;
        case Op::ReadCardPassword:
            RunReadCardPassword();
            break;
        case Op::WriteTypeAndPassword:
            RunWriteTypeAndPassword();
            break;
        case Op::ClearCard:
            RunClearCard();
            break;
        case Op::SetCardStruct:
            RunSetCardStruct();
            break;
        case Op::Records:
            RunRecords();
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultCampaign, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return param.param.name;
                         });

// A request that cannot be written at all (the port refuses it) is "card not
// ready" for the whole-card transfers; a pty never refuses, so an in-memory
// link stands in for the port here.
TEST(UnwritableRequest, WholeCardTransfersReportCardNotReady) {
    ASSERT_EQ(TQOpen(0, kBaud), 1);
    BoundMemoryLink bound;
    CurrentContext->PortOpen = 1;
    Card card = BuildCard(GenuineCard());
    MemoryLink& link = bound.link;
    int chunks = 0;
    link.respond = [&](const Bytes& request) -> Bytes {
        switch (request[2]) {
            case 0xED:
                return Frame(1, 0xED, 0xF0, Bytes(card.begin(), card.end()));
            case 0xE7:
                return Frame(1, 0xE7, 0xF0, Bytes(card.begin(), card.begin() + 4));
            case 0xE3:
                return Frame(1, 0xE3, 0xF0,
                             Bytes(card.begin() + BlockAt(request[3]),
                                   card.begin() + BlockAt(request[3]) + 16));
            default:
                if (++chunks == 7) {
                    link.failWrites = 3;  // chunk 7 cannot be sent
                }
                return Frame(1, 0xF2, 0xF0);
        }
    };
    link.failWrites = 3;
    EXPECT_EQ(TQReadCard(), 4);
    EXPECT_EQ(CurrentContext->Image.CardSerial, 0u);

    ASSERT_EQ(TQReadCard(), 0);
    const Bytes data = Pattern(300, 9);
    ASSERT_EQ(SetDataArea(*CurrentContext, 300, data.data()), 0);
    EXPECT_EQ(TQWriteCard(), 4);
    EXPECT_EQ(chunks, 7);
    EXPECT_EQ(CurrentContext->Image.DataLength, 300);  // kept for a repeat
    TQClose();
}

}  // namespace
}  // namespace tq::testing
