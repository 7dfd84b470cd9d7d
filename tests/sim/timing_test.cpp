// The module's timing: request wire time, turnaround and paced answers.
// Bounds are generous; this checks the model, it is not a benchmark.

#include "pty_host.h"

namespace tq::sim::testing {
namespace {

using TimingTest = SimTest;
using Ms = std::chrono::duration<double, std::milli>;

TEST_F(TimingTest, WholeCardAnswerIsPacedAtTheBaudRate) {
    struct Case {
        std::uint32_t baud;
        double expectedMs;  // 1028 byte times between first and last byte
        double lowMs;
        double highMs;
    } cases[] = {
        {9600, 1070.8, 1040, 1250},
        {115200, 89.2, 80, 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        Options options = FastOptions();
        options.baud = c.baud;
        Start(options);
        const auto sent = Clock::now();
        host_->Send(Request(0xED));
        const Bytes answer = host_->Read(1029, 3000ms);
        const double hostMs = Ms(Clock::now() - sent).count();
        ASSERT_EQ(answer.size(), 1029u);
        EXPECT_GE(hostMs, c.lowMs);
        EXPECT_LE(hostMs, c.highMs + 100);
        ASSERT_TRUE(sim_->WaitForHandled(1, 1000ms));
        const WireRecord response = sim_->Log().at(1);
        const double sendMs = Ms(response.last - response.first).count();
        EXPECT_GE(sendMs, c.lowMs) << "expected about " << c.expectedMs << " ms";
        EXPECT_LE(sendMs, c.highMs) << "expected about " << c.expectedMs << " ms";
    }
}

TEST_F(TimingTest, AnswerWaitsForTheRequestsWireTimeAndTheTurnaround) {
    Options options = FastOptions();
    options.baud = 9600;
    options.turnaround = std::chrono::milliseconds(20);
    Start(options);
    // 69 bytes of chunk request take 71.9 ms on the wire at 9600 baud; the
    // pty delivers them at once, the module still "hears" the last one late.
    Bytes chunk(65, 0);
    chunk[0] = 1;  // sector 1: 64 bytes follow
    host_->Send(Request(0xF2, chunk));
    const Bytes ack = host_->Read(5, 2000ms);
    EXPECT_EQ(ack, Response(0xF2, 0xF0));
    ASSERT_TRUE(sim_->WaitForHandled(1, 1000ms));
    const std::vector<WireRecord> log = sim_->Log();
    ASSERT_EQ(log.size(), 2u);
    const double startMs = Ms(log[1].first - log[0].first).count();
    EXPECT_GE(startMs, 71.8 + 20);
    EXPECT_LE(startMs, 300);
    const double ackMs = Ms(log[1].last - log[1].first).count();
    EXPECT_GE(ackMs, 4.0);  // 4 byte times after the first byte
    EXPECT_LE(ackMs, 60);
}

TEST_F(TimingTest, NoPacingAtBaudZero) {
    Start();
    host_->Send(Request(0xED));
    EXPECT_EQ(host_->Read(1029, 1000ms).size(), 1029u);
    ASSERT_TRUE(sim_->WaitForHandled(1, 1000ms));
    const WireRecord response = sim_->Log().at(1);
    EXPECT_LT(Ms(response.last - response.first).count(), 20);
}

}  // namespace
}  // namespace tq::sim::testing
