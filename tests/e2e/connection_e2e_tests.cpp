// Opening the reader, beeping and the frame-level faults, over a pty.

#include "api/context.h"
#include "sim_fixture.h"

namespace tq::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

class ConnectionTest : public SimTest {};

TEST_F(ConnectionTest, OpenProbesBeepsThreeTimesAndTakesAtLeast900ms) {
    const auto start = Clock::now();
    EXPECT_EQ(TQOpen(kPort, kBaud), 1);
    const double elapsed = MsSince(start);
    EXPECT_EQ(Message(), "操作成功！");
    EXPECT_GE(elapsed, 900.0);
    EXPECT_LT(elapsed, 1500.0);

    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], (Bytes{0xAA, 0x01, 0xE0, 0xE0}));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(requests[i], (Bytes{0xAA, 0x01, 0xE5, 0x00, 0xE5}));
    }
}

TEST_F(ConnectionTest, BeepWaits300msPerBeepWithoutConnecting) {
    OpenReader();
    const auto start = Clock::now();
    EXPECT_EQ(TQBeep(2), 0);
    EXPECT_GE(MsSince(start), 600.0);
    EXPECT_EQ(RequestCount(0xE5), 2u);
    EXPECT_EQ(RequestCount(0xE0), 0u);
}

TEST_F(ConnectionTest, OpeningTwiceClosesAndReopensThePort) {
    OpenReader();
    EXPECT_EQ(TQOpen(kPort, kBaud), 1);
    EXPECT_EQ(RequestCount(0xE0), 1u);
    TQClose();
    EXPECT_EQ(PortTable[kPort - 1], kNoPort);
    EXPECT_EQ(TQBeep(1), -1);
}

TEST_F(ConnectionTest, UnconnectedContextConnectsOnTheNextCardOperation) {
    EXPECT_EQ(TQOpen(0, kBaud), 1);
    EXPECT_EQ(RequestCount(0xE0), 0u);
    char number[11];
    EXPECT_EQ(TQReadCardNo(number), 1);  // port number 0 cannot be opened
    EXPECT_EQ(Message(), "端口冲突！");
    EXPECT_EQ(RequestCount(0xE0), 0u);
}

struct ProbeFault {
    const char* faultText;
    short openResult;
    short status;
};

// What a probe that goes wrong leaves: the port stays open, the status says why.
// The late answers come last: a reader that answers after the host stopped
// waiting gets the second probe too, and its answer is still on the way when
// the open has given up.
const ProbeFault kProbeFaults[] = {
    {"E0:noanswer", -1, 2},      {"E0:station=2", -1, 2},  {"E0:badxor", -1, 2},
    {"E0:echo=0xE1", -1, 2},     {"E0:status=243", -1, 4}, {"E0:status=241", -1, 3},
    {"E0:status=0x20", -1, 100}, {"E0:truncate=3", -1, 2}, {"E0:extra=7", 1, 0},
    {"E0:late=15", 1, 0},        {"E0:late=150", -1, 2},
};

TEST_F(ConnectionTest, ProbeFaultsGiveTheirStatusAndLeaveThePortOpen) {
    for (const ProbeFault& f : kProbeFaults) {
        sim.ClearFaults();
        ASSERT_TRUE(sim.AddFault(f.faultText));
        EXPECT_EQ(TQOpen(kPort, kBaud), f.openResult) << f.faultText;
        char text[64];
        EXPECT_EQ(TQGetMessage(text, sizeof text), f.status) << f.faultText;
        EXPECT_EQ(CurrentContext->PortOpen, 1) << f.faultText;
    }
}

TEST_F(ConnectionTest, ReaderThatNeverAnswersFailsWithinTheProtocolsTime) {
    ASSERT_TRUE(sim.AddFault("any:noanswer"));
    const auto start = Clock::now();
    EXPECT_EQ(TQOpen(kPort, kBaud), -1);
    // Two probes of three 20 ms polls each (the second for a module that was
    // left mid-frame), nothing more.
    EXPECT_LT(MsSince(start), 400.0);
    EXPECT_EQ(Message(), "读卡器出错！");
    // Connected all the same: the next operation does not probe again.
    unsigned char type = 0;
    EXPECT_EQ(TQReadCardType(&type), 2);
    EXPECT_EQ(RequestCount(0xE0), 2u);
    EXPECT_EQ(RequestCount(0xE3), 3u);
}

TEST_F(ConnectionTest, DeviceThatVanishesNeverHangsTheHost) {
    OpenReader();
    sim.Stop();
    const auto start = Clock::now();
    EXPECT_EQ(TQBeep(1), 2);
    unsigned char type = 0xEE;
    EXPECT_EQ(TQReadCardType(&type), 2);
    EXPECT_EQ(type, 0xEE);
    EXPECT_LT(MsSince(start), 2000.0);
}

}  // namespace
}  // namespace tq::testing
