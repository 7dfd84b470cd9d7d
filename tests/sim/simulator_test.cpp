// The module's answers as a host sees them on the pty.

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "pty_host.h"

namespace tq::sim::testing {
namespace {

Bytes Slice(const CardBytes& card, std::size_t offset, std::size_t size) {
    return Bytes(card.begin() + static_cast<long>(offset),
                 card.begin() + static_cast<long>(offset + size));
}

Bytes Block(const CardBytes& card, std::size_t block) {
    return Slice(card, block * 16, 16);
}

Bytes Fill(std::size_t size, std::uint8_t value) {
    return Bytes(size, value);
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using SimulatorTest = SimTest;

// One simulator serves the whole table, so the counters checked at the end are sums over its rows.
// The probe and beep rows are literal bytes that bypass Request and Response, which ties those two
// builders' layout to fixed frames.
TEST_F(SimulatorTest, AnswersEachCommandWithItsExactFrame) {
    Start();
    const CardBytes card = PatternCard();
    // Block 7 closes sector 1 and covers card bytes 112 to 127. Only its first six bytes are
    // masked in an answer; the other ten must match the card.
    Bytes trailer7 = Block(card, 7);
    std::fill(trailer7.begin(), trailer7.begin() + 6, 0);  // key A reads as zeros
    struct Case {
        const char* name;
        Bytes request;
        Bytes answer;
    } cases[] = {
        {"probe", {0xAA, 0x01, 0xE0, 0xE0}, {0xAA, 0x01, 0xE0, 0xF0, 0x10}},
        {"beep", {0xAA, 0x01, 0xE5, 0x00, 0xE5}, {0xAA, 0x01, 0xE5, 0xF0, 0x15}},
        {"read data block", Request(0xE3, {5}), Response(0xE3, 0xF0, Block(card, 5))},
        {"read trailer", Request(0xE3, {7}), Response(0xE3, 0xF0, trailer7)},
        {"read block 64", Request(0xE3, {64}), Response(0xE3, 0xF1, Fill(16, 0))},
        {"read serial", Request(0xE7), Response(0xE7, 0xF0, {0x44, 0x33, 0x22, 0x11})},
        {"read serial, text", Request(0xE7, {'A', 'B'}),
         Response(0xE7, 0xF0, {0x44, 0x33, 0x22, 0x11})},
        {"authenticate", Request(0xE1, {0x60, 1, 2, 3, 4, 5, 6, 7}), Response(0xE1, 0xF0)},
        {"E2", Request(0xE2, Fill(17, 0x31)), Response(0xE2, 0xF0)},
        {"E6", Request(0xE6), Response(0xE6, 0xF0)},
        {"E8", Request(0xE8, Fill(5, 0x01)), Response(0xE8, 0xF0)},
        {"E9", Request(0xE9, Fill(6, 0x02)), Response(0xE9, 0xF0)},
        {"EA", Request(0xEA, Fill(6, 0x03)), Response(0xEA, 0xF0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exchange(c.request), c.answer);
    }
    const Counters counters = sim_->GetCounters();
    // Blocks 5, 7 and 64 make three. The refused read of block 64, one past the last block of a
    // 1024-byte card, counts as a request too and is still answered with 16 data bytes, all zero.
    EXPECT_EQ(counters.requests[0xE3], 3u);
    EXPECT_EQ(counters.responses[0xE7], 2u);
    EXPECT_EQ(counters.handled, std::size(cases));
    EXPECT_EQ(sim_->Card(), card);  // reads and no-effect commands leave the card alone
}

TEST_F(SimulatorTest, LogsRequestAndAnswerWithTheirTimes) {
    Start();
    ASSERT_EQ(Exchange(Request(0xE0)).size(), 5u);
    const std::vector<WireRecord> log = sim_->Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, WireRecord::Kind::kRequest);
    EXPECT_EQ(log[0].bytes, Request(0xE0));
    EXPECT_EQ(log[1].kind, WireRecord::Kind::kResponse);
    EXPECT_EQ(log[1].bytes, Response(0xE0, 0xF0));
    // The four times must not run backwards from the request's first byte to the answer's last.
    // Equality is allowed because an unpaced frame can arrive or leave in one piece.
    EXPECT_LE(log[0].first, log[0].last);
    EXPECT_LE(log[0].last, log[1].first);
    EXPECT_LE(log[1].first, log[1].last);
    // Clearing the log also sets the counters back to zero. Tests that call WaitForHandled with an
    // absolute count after a ClearLog depend on this.
    sim_->ClearLog();
    EXPECT_TRUE(sim_->Log().empty());
    EXPECT_EQ(sim_->GetCounters().handled, 0u);
}

TEST_F(SimulatorTest, WholeCardReadHidesKeyAUnlessTurnedOff) {
    for (const bool hide : {true, false}) {
        SCOPED_TRACE(hide ? "key A hidden" : "key A shown");
        Options options = FastOptions();
        options.keyAReadsAsZero = hide;
        Start(options);
        const Bytes answer = Exchange(Request(0xED));
        // Four bytes of header, 1024 of card and one of checksum.
        ASSERT_EQ(answer.size(), 1029u);
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), (Bytes{0xAA, 0x01, 0xED, 0xF0}));
        std::uint8_t x = 0;
        // Starts at the command and runs through the checksum itself. The checksum equals the XOR
        // of everything before it from the command on, so an intact frame cancels out to zero.
        for (std::size_t i = 2; i < answer.size(); ++i) {
            x ^= answer[i];
        }
        EXPECT_EQ(x, 0);
        CardBytes expected = PatternCard();
        if (hide) {
            // Every fourth block from 3 to 63 is a trailer. Key A is its first six bytes, so the
            // first masked range is card bytes 48 to 53.
            for (std::size_t block = 3; block < 64; block += 4) {
                std::fill_n(expected.begin() + static_cast<long>(block * 16), 6, 0);
            }
        }
        EXPECT_EQ(Bytes(answer.begin() + 4, answer.end() - 1),
                  Bytes(expected.begin(), expected.end()));
        EXPECT_EQ(sim_->Card(), PatternCard());  // the card keeps its real keys
    }
}

// `expected` follows the card through the whole test: each accepted write is copied into it, and
// the full image is compared after every step. A write that spilled into a neighbouring block
// would therefore show at once.
TEST_F(SimulatorTest, BlockWritesChangeOneBlockAndSpareBlockZero) {
    Start();
    const Bytes data = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
                        0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF};
    CardBytes expected = PatternCard();

    // The block number leads the data, so the payload is 17 bytes. Block 4 starts at card byte 64.
    EXPECT_EQ(Exchange(Request(0xE4, Concat({4}, data))), Response(0xE4, 0xF0));
    std::copy(data.begin(), data.end(), expected.begin() + 64);
    EXPECT_EQ(sim_->Card(), expected);
    EXPECT_EQ(Exchange(Request(0xE3, {4})), Response(0xE3, 0xF0, data));

    // A trailer takes all 16 bytes, but key A still reads back as zeros.
    EXPECT_EQ(Exchange(Request(0xE4, Concat({11}, data))), Response(0xE4, 0xF0));
    std::copy(data.begin(), data.end(), expected.begin() + 11 * 16);
    // The masking belongs to the answer alone: the stored trailer holds the key bytes just
    // written, even though the read below shows zeros in their place.
    EXPECT_EQ(sim_->Card(), expected);
    Bytes masked = data;
    std::fill_n(masked.begin(), 6, 0);
    EXPECT_EQ(Exchange(Request(0xE3, {11})), Response(0xE3, 0xF0, masked));

    // The first block of the card, the first number past its end and the largest a byte can hold.
    // The test asks only for a status other than F0, so it does not fix which refusal code is
    // used.
    for (const std::uint8_t block : {0, 64, 255}) {
        SCOPED_TRACE(static_cast<int>(block));
        const Bytes answer = Exchange(Request(0xE4, Concat({block}, data)));
        ASSERT_EQ(answer.size(), 5u);
        EXPECT_NE(answer[3], 0xF0);
        EXPECT_EQ(sim_->Card(), expected);
    }
}

// Sector 0 is the odd one: its chunk leaves out block 0, so it starts at byte 16 and carries 48
// bytes. The others carry 64 bytes starting at sector * 64, as in 7 * 64 = 448. The length of a
// request thus depends on its sector byte.
TEST_F(SimulatorTest, ChunkWriteChangesExactlyItsSector) {
    struct Case {
        std::uint8_t sector;
        std::size_t offset;  // card bytes the chunk covers
        std::size_t size;
    } cases[] = {{0, 16, 48}, {7, 448, 64}, {15, 960, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sector));
        // A new simulator for each row brings the pattern card back, so `expected` need not carry
        // over the sectors written earlier.
        Start();
        Bytes data(c.size);
        for (std::size_t i = 0; i < data.size(); ++i) {
            // Gives 0x80 to 0xBF, a different value at each position, so data stored shifted or
            // out of order fails the comparison.
            data[i] = static_cast<std::uint8_t>(0x80 | i);
        }
        EXPECT_EQ(Exchange(Request(0xF2, Concat({c.sector}, data))), Response(0xF2, 0xF0));
        CardBytes expected = PatternCard();
        std::copy(data.begin(), data.end(), expected.begin() + static_cast<long>(c.offset));
        EXPECT_EQ(sim_->Card(), expected);
    }
    // A sector beyond the card is refused and changes nothing.
    Start();
    // The frame is complete and its checksum is right, so it has to be answered with a refusal and
    // not skipped as junk.
    const Bytes answer = Exchange(Request(0xF2, Concat({16}, Fill(64, 0xEE))));
    ASSERT_EQ(answer.size(), 5u);
    EXPECT_NE(answer[3], 0xF0);
    EXPECT_EQ(sim_->Card(), PatternCard());
}

// Commands that need the card report the configured status, but their answers keep the normal
// length, with zeros for data. The probe and the beep do not depend on a card and still answer F0.
TEST_F(SimulatorTest, WithoutCardCardCommandsAreNotReady) {
    for (const std::uint8_t notReady : {0xF3, 0xF4}) {
        SCOPED_TRACE(static_cast<int>(notReady));
        Options options = FastOptions();
        options.notReadyStatus = notReady;
        Start(options);
        sim_->RemoveCard();
        EXPECT_FALSE(sim_->CardPresent());
        struct Case {
            Bytes request;
            Bytes answer;
        } cases[] = {
            {Request(0xE3, {1}), Response(0xE3, notReady, Fill(16, 0))},
            {Request(0xE7), Response(0xE7, notReady, Fill(4, 0))},
            {Request(0xE4, Concat({1}, Fill(16, 9))), Response(0xE4, notReady)},
            {Request(0xF2, Concat({1}, Fill(64, 9))), Response(0xF2, notReady)},
            {Request(0xE1, Fill(8, 0x60)), Response(0xE1, notReady)},
            {Request(0xE2, Fill(17, 1)), Response(0xE2, notReady)},
            {Request(0xE0), Response(0xE0, 0xF0)},
            {Request(0xE5, {0}), Response(0xE5, 0xF0)},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(Exchange(c.request), c.answer);
        }
        const Bytes whole = Exchange(Request(0xED));
        EXPECT_EQ(whole, Response(0xED, notReady, Fill(1024, 0)));
        // Card() still returns the image after removal, which is how the test can tell that the
        // refused E4 and F2 writes left no trace.
        EXPECT_EQ(sim_->Card(), PatternCard());  // the card in hand was not written

        ASSERT_TRUE(sim_->ReinsertCard());
        EXPECT_EQ(Exchange(Request(0xE3, {1})), Response(0xE3, 0xF0, Block(PatternCard(), 1)));
    }
}

TEST_F(SimulatorTest, SplitRequestIsAnsweredOnceWhenComplete) {
    Start();
    // 21 bytes in all: three of header, the block number, 16 of data and the checksum.
    const Bytes request = Request(0xE4, Concat({2}, Fill(16, 0x5A)));
    for (std::size_t i = 0; i < request.size(); ++i) {
        host_->Send({request[i]});
        if (i + 1 < request.size()) {
            // Long enough for the simulator to pick up a lone byte, yet well under its 50 ms frame
            // timeout. A longer gap would make it give the request up.
            std::this_thread::sleep_for(3ms);
            EXPECT_EQ(sim_->GetCounters().handled, 0u) << "answered after byte " << i;
        }
    }
    ASSERT_TRUE(sim_->WaitForHandled(1, 1000ms));
    EXPECT_EQ(host_->ReadUntilSilent(50ms), Response(0xE4, 0xF0));
    EXPECT_EQ(sim_->GetCounters().requests[0xE4], 1u);
    // Block 2 starts at byte 32.
    EXPECT_EQ(sim_->Card().value()[32], 0x5A);
}

// Each junk string is sent in one write with a good probe behind it, so the simulator has to find
// the probe's start by itself. In the cut-off read, the probe's AA and 01 are first taken as block
// number and checksum; E3 ^ AA is 49, not 01, so the rejected bytes must be searched again or the
// probe would be lost. In the serial text the checksum is right (E7 ^ 41 ^ 00 = A6) and the zero
// alone rules it out.
TEST_F(SimulatorTest, SkipsWhatIsNotARequestAndResyncs) {
    Start();
    struct Case {
        const char* name;
        Bytes junk;
        int probes;  // probe answers expected, the probe sent after the junk included
    } cases[] = {
        {"noise", {0x55, 0x66, 0x00, 0xFF}, 1},
        {"bad XOR", {0xAA, 0x01, 0xE0, 0xE1}, 1},
        {"unknown command", {0xAA, 0x01, 0xC7, 0xC7}, 1},
        {"cut-off read whose bytes run into the probe", {0xAA, 0x01, 0xE3}, 1},
        {"zero inside a serial text", {0xAA, 0x01, 0xE7, 0x41, 0x00, 0xA6}, 1},
        {"doubled start byte", {0xAA, 0xAA, 0x01, 0xE0, 0xE0}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->ClearLog();
        host_->Send(Concat(c.junk, Request(0xE0)));
        // A doubled start byte gives two answers: dropping the first AA leaves a whole probe, and
        // the one sent after it follows.
        ASSERT_TRUE(sim_->WaitForHandled(static_cast<std::uint32_t>(c.probes), 1000ms));
        Bytes expected;
        for (int i = 0; i < c.probes; ++i) {
            expected = Concat(expected, Response(0xE0, 0xF0));
        }
        EXPECT_EQ(host_->ReadUntilSilent(30ms), expected);
        EXPECT_EQ(sim_->GetCounters().requests[0xE0], static_cast<std::uint32_t>(c.probes));
        EXPECT_GT(sim_->GetCounters().discardedBytes, 0u);
    }
    // Junk alone is never handled as a request.
    sim_->ClearLog();
    // A probe whose checksum should be E0 but is 00, with one more stray byte and no good frame
    // behind it.
    host_->Send({0xAA, 0x01, 0xE0, 0x00, 0x13});
    EXPECT_FALSE(sim_->WaitForHandled(1, 50ms));
    const std::vector<WireRecord> log = sim_->Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].kind, WireRecord::Kind::kDiscarded);
}

TEST_F(SimulatorTest, UnfinishedRequestIsGivenUpAfterSilence) {
    Start();
    // A cut-off block write (21 bytes expected) followed by a probe: the
    // probe's bytes first look like write data, until the write times out.
    host_->Send(Concat({0xAA, 0x01, 0xE4, 0x01, 0x02}, Request(0xE0)));
    // Taken after the write returns, so the simulator's own timeout may already be running by
    // then.
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(host_->Read(5, 1000ms), Response(0xE0, 0xF0));
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(waited, 45ms);  // the frame timeout of 50 ms, less the clocks' grain
    EXPECT_LT(waited, 600ms);
    EXPECT_EQ(sim_->GetCounters().requests[0xE4], 0u);
    EXPECT_EQ(sim_->Card(), PatternCard());
}

TEST_F(SimulatorTest, OnlyItsOwnStationIsAnswered) {
    Options options = FastOptions();
    options.station = 2;
    Start(options);
    // Exchange also expects the handled count to rise, so a frame for another station counts as
    // handled although nothing is sent back. It goes into otherStation and not into the count of
    // its command.
    EXPECT_EQ(Exchange(Request(0xE0, {}, 1)), Bytes{});
    EXPECT_EQ(Exchange(Request(0xE4, Concat({1}, Fill(16, 7)), 3)), Bytes{});
    EXPECT_EQ(sim_->Card(), PatternCard());
    EXPECT_EQ(Exchange(Request(0xE0, {}, 2)), Response(0xE0, 0xF0, {}, 2));
    const Counters counters = sim_->GetCounters();
    EXPECT_EQ(counters.otherStation, 2u);
    EXPECT_EQ(counters.requests[0xE0], 1u);
    EXPECT_EQ(counters.requests[0xE4], 0u);
}

TEST_F(SimulatorTest, HostMayCloseAndReopenThePort) {
    Start();
    EXPECT_EQ(Exchange(Request(0xE0)), Response(0xE0, 0xF0));
    host_.reset();
    {
        // A host that takes the port for itself, as the library's port layer
        // does, asks, and leaves without reading the answer.
        PtyHost leaving(sim_->SlavePath());
        ASSERT_TRUE(leaving.ok());
        // From here on an open by an unprivileged process fails, until the flag is cleared.
        ASSERT_EQ(ioctl(leaving.fd(), TIOCEXCL), 0);
        leaving.Send(Request(0xE3, {1}));
        // The second request since Start, after the probe above. Its 21-byte answer is left unread
        // on purpose.
        ASSERT_TRUE(sim_->WaitForHandled(2, 1000ms));
    }
    // Until the simulator has seen the close, the flag stays (and a host
    // without root privileges cannot open the port at all).
    std::unique_ptr<PtyHost> next;
    // Starts as set so that the loop runs. Root can open the port in spite of the flag, so a
    // successful open proves nothing and the flag itself is queried. The loop allows 200 tries 5
    // ms apart, about a second.
    int exclusive = 1;
    for (int i = 0; i < 200 && exclusive != 0; ++i) {
        next = std::make_unique<PtyHost>(sim_->SlavePath());
        if (!next->ok() || ioctl(next->fd(), TIOCGEXCL, &exclusive) != 0) {
            exclusive = 1;
        }
        if (exclusive != 0) {
            // Closed before the pause, since a descriptor held here would keep the slave open and
            // the simulator could not see that its last host has gone.
            next.reset();
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_EQ(exclusive, 0) << "the port stayed exclusive after its host left";
    EXPECT_EQ(next->ReadUntilSilent(30ms), Bytes{}) << "stale answer left for the next host";
    next->Send(Request(0xE0));
    EXPECT_EQ(next->Read(5, 1000ms), Response(0xE0, 0xF0));
}

TEST(SimulatorLink, LinkPointsAtTheSlaveUntilStop) {
    TempDir dir;
    const std::string link = dir / "com5";
    ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);  // a stale link is replaced
    Options options;
    options.baud = 0;
    options.linkPath = link;
    Simulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.SlavePath());
    {
        PtyHost host(link);
        ASSERT_TRUE(host.ok());
        host.Send(Request(0xE0));
        EXPECT_EQ(host.Read(5, 1000ms), Response(0xE0, 0xF0));
    }
    sim.Stop();
    struct stat st {};
    // lstat looks at the link itself. Following it would also fail for a link left behind that
    // points at a vanished pty.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    EXPECT_FALSE(sim.Running());
}

TEST(SimulatorLink, RefusesToReplaceAFileAndLeavesForeignLinks) {
    TempDir dir;
    const std::string file = dir / "com6";
    WriteFileBytes(file, {1, 2, 3});
    Options options;
    options.linkPath = file;
    Simulator refused(options);
    std::string error;
    // The start must fail, name the path in its error and leave the file's three bytes as they
    // were.
    EXPECT_FALSE(refused.Start(&error));
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_EQ(ReadFileBytes(file), (Bytes{1, 2, 3}));

    // Someone points the link elsewhere meanwhile: Stop leaves it alone.
    options.linkPath = dir / "com7";
    Simulator sim(options);
    ASSERT_TRUE(sim.Start(&error)) << error;
    ASSERT_EQ(unlink(options.linkPath.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", options.linkPath.c_str()), 0);
    sim.Stop();
    char target[64] = {};
    ASSERT_GT(readlink(options.linkPath.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), "/dev/null");
}

}  // namespace
}  // namespace tq::sim::testing
