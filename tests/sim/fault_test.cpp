// Fault texts and what each fault does on the wire and to the card.

#include <thread>

#include "pty_host.h"

namespace tq::sim::testing {
namespace {

// Takes `a` by value, so the caller's bytes stay as they were and a braced list such as {sector}
// can be passed directly.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The canonical form has a fixed item order, prints station, echo and status as two-digit hex, and
// always names a target: "any" when none was given, but F2 when chunk is present. A pause without
// a position gets @4. So "chunk=3:noanswer" becomes "F2:noanswer:chunk=3".
TEST(FaultSpec, ParsesToACanonicalFormThatReadsBack) {
    struct Case {
        const char* faultText;
        const char* canonical;
    } cases[] = {
        {"E3:status=243:count=3", "E3:status=0xF3:count=3"},
        {"ED:late=200", "ED:late=200"},
        {"F2:chunk=5:status=241", "F2:status=0xF1:chunk=5"},
        {"chunk=3:noanswer", "F2:noanswer:chunk=3"},
        {"any:noanswer", "any:noanswer"},
        {"noanswer:count=1", "any:noanswer:count=1"},
        {"remove-after=10", "any:remove-after=10"},
        {"e7:remove-after=0x2", "E7:remove-after=2"},
        {"0xE0:pause=100@2", "E0:pause=100@2"},
        {"E0:pause=50", "E0:pause=50@4"},
        {"E0:noise=1:extra=2:truncate=3:echo=0xE1:badxor:station=2",
         "E0:station=0x02:badxor:echo=0xE1:truncate=3:extra=2:noise=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faultText);
        Fault fault;
        std::string error;
        ASSERT_TRUE(ParseFault(c.faultText, &fault, &error)) << error;
        EXPECT_EQ(FormatFault(fault), c.canonical);
        // Comparing the parsed faults, not just their texts, shows that printing loses no field.
        Fault again;
        ASSERT_TRUE(ParseFault(FormatFault(fault), &again, &error)) << error;
        EXPECT_EQ(again, fault);
    }
    Fault chunk;
    // The error pointer may be null. A count that was not given stays without a value, which is
    // different from 0: no value means the fault stays, 0 means it is used up.
    ASSERT_TRUE(ParseFault("F2:chunk=5:status=241", &chunk, nullptr));
    EXPECT_EQ(chunk.command, 0xF2);
    EXPECT_EQ(chunk.chunk, 5);
    EXPECT_EQ(chunk.status, 0xF1);
    EXPECT_FALSE(chunk.count.has_value());
    // A chunk fault that has used its count but still fails the rest of its pass.
    chunk.count = 0;
    // The printer can show count=0 although the parser refuses it, because only a running
    // simulator brings a fault to that state.
    EXPECT_EQ(FormatFault(chunk), "F2:status=0xF1:chunk=5:count=0");
}

// The whole message, as tqsim prints it: which check speaks first is part of
// what a user sees (a bad value is told before an unknown name).
TEST(FaultSpec, RefusesMalformedSpecsWithTheirMessage) {
    const std::string items =
        "(see noanswer, late, station, badxor, echo, status, truncate, extra, noise, pause, "
        "chunk, count, remove-after)";
    struct Case {
        const char* faultText;
        std::string error;  // after "fault '<faultText>': "
    } cases[] = {
        {"", "empty item"},
        {"E3::late=5", "empty item"},
        {"E3:=5", "empty item"},
        {"E3", "nothing to do: give at least one fault after the command"},
        {"any", "nothing to do: give at least one fault after the command"},
        {"C3:noanswer", "'C3' is not a command of the module (E0..EA, ED, F2)"},
        {"0xEB:noanswer", "'0xEB' is not a command of the module (E0..EA, ED, F2)"},
        {"noanswer:E3", "'E3' needs a value ('E3=N')"},  // a target only comes first
        {"E3:status=256", "status must be a byte value 0..255"},
        {"E3:echo=0x1FF", "echo must be a byte value 0..255"},
        {"E3:late=abc", "'abc' is not a number (decimal or 0x-hex)"},
        {"E3:late=-5", "'-5' is not a number (decimal or 0x-hex)"},
        {"E3:late=", "'' is not a number (decimal or 0x-hex)"},
        {"E3:late=4294967296", "'4294967296' is not a number (decimal or 0x-hex)"},
        {"E3:late", "'late' needs a value ('late=N')"},
        {"E3:late=0", "late=0 does nothing"},
        {"E3:noise=0x0", "noise=0 does nothing"},
        {"E3:pause=0@3", "pause=0 does nothing"},
        {"E3:noanswer=1", "'noanswer' takes no value"},
        {"E3:badxor=", "'badxor' takes no value"},
        {"E3:count=0", "count must be at least 1 (leave it out for a fault that stays)"},
        {"E3:count=2", "count alone does nothing: add a fault"},
        {"E3:chunk=2", "chunk applies to F2 (write chunk) only"},
        {"F2:chunk=16", "chunk must be a sector number 0..15"},
        {"remove-after=3:late=5", "remove-after stands alone (only a command may precede it)"},
        {"late=5:remove-after=3", "remove-after stands alone (only a command may precede it)"},
        {"remove-after=3:count=2", "remove-after stands alone (only a command may precede it)"},
        {"E3:late=5:late=6", "'late' given twice"},
        {"E3:late=5:late", "'late' given twice"},
        {"E3:frobnicate=1", "unknown item 'frobnicate' " + items},
        {"E3:Late=5", "unknown item 'Late' " + items},
        {"E3:frobnicate=x", "'x' is not a number (decimal or 0x-hex)"},
        {"E3:frobnicate", "'frobnicate' needs a value ('frobnicate=N')"},
        {"E3:pause=10@x", "pause wants MS or MS@N, got '10@x'"},
        {"E3:pause=10@3@4", "pause wants MS or MS@N, got '10@3@4'"},
        {"E3:pause=@3", "pause wants MS or MS@N, got '@3'"},
    };
    // Whole messages are compared, so the order of the parser's checks is fixed here as well:
    // "late=5:late" is reported as given twice, not as lacking a value. 4294967296 is 2^32, one
    // more than 32 bits hold, and must be refused, not wrapped to 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faultText);
        Fault fault;
        // A value no case asks for, so that a parser filling the caller's fault before it has
        // finished checking would be noticed.
        fault.lateMs = 77;
        std::string error;
        EXPECT_FALSE(ParseFault(c.faultText, &fault, &error));
        EXPECT_EQ(error, "fault '" + std::string(c.faultText) + "': " + c.error);
        EXPECT_EQ(fault.lateMs, 77u) << "a refused faultText must leave the fault alone";
    }
}

// Every item of the table, with a value where it takes one, is read back to
// the same fault from the text the printer makes of it.
TEST(FaultSpec, EveryItemOfTheTablePrintsWhatItParsed) {
    for (const FaultItem& item : FaultItems()) {
        SCOPED_TRACE(std::string(item.name));
        std::string text(item.name);
        // 7 suits each kind of value an item takes: a byte, a sector number, a length, a time or a
        // count.
        if (item.value != FaultItem::Value::kNone) {
            text += "=7";
        }
        // An item without an effect of its own, such as count, is refused when alone, so a
        // harmless partner is added. Items with an effect go alone, which remove-after requires.
        if (!item.effect) {
            text += ":badxor";
        }
        Fault fault;
        std::string error;
        ASSERT_TRUE(ParseFault(text, &fault, &error)) << error;
        EXPECT_NE(fault, Fault()) << "the item set nothing";
        const std::string printed = FormatFault(fault);
        // The colon in front can be relied on because the printed text starts with a target, as in
        // "any:late=7".
        EXPECT_NE(printed.find(":" + std::string(item.name)), std::string::npos) << printed;
        Fault again;
        ASSERT_TRUE(ParseFault(printed, &again, &error)) << error;
        EXPECT_EQ(again, fault) << printed;
    }
}

using FaultTest = SimTest;

// An answer is 0xAA, station, command, status, data and an XOR over command, status and data: 0xE0
// ^ 0xF0 = 0x10. A replaced echo or status is included in the XOR, so such a frame still checks
// out (0xE1 ^ 0xF0 = 0x11), while badxor inverts the result (0x10 becomes 0xEF). Noise goes before
// the frame and extra bytes after it, both as 0x55.
TEST_F(FaultTest, EachAnswerFaultShapesTheBytesSent) {
    const Bytes probe = Request(0xE0);
    struct Case {
        const char* faultText;
        Bytes request;
        Bytes wire;
    } cases[] = {
        {"E0:station=2", probe, {0xAA, 0x02, 0xE0, 0xF0, 0x10}},
        {"E0:badxor", probe, {0xAA, 0x01, 0xE0, 0xF0, 0xEF}},
        {"E0:echo=0xE1", probe, {0xAA, 0x01, 0xE1, 0xF0, 0x11}},
        {"E0:status=0xF3", probe, {0xAA, 0x01, 0xE0, 0xF3, 0x13}},
        {"E0:truncate=3", probe, {0xAA, 0x01, 0xE0}},
        {"E0:extra=2", probe, {0xAA, 0x01, 0xE0, 0xF0, 0x10, 0x55, 0x55}},
        {"E0:noise=2", probe, {0x55, 0x55, 0xAA, 0x01, 0xE0, 0xF0, 0x10}},
        {"any:echo=0xE4:badxor", probe, {0xAA, 0x01, 0xE4, 0xF0, 0xEB}},
        // The XOR fits the echo and status sent; the station is outside it.
        {"E0:status=0xF4:echo=0xE1:station=3:noise=1:extra=1",
         probe,
         {0x55, 0xAA, 0x03, 0xE1, 0xF4, 0x15, 0x55}},
        {"E0:truncate=9", probe, Response(0xE0, 0xF0)},  // longer than the answer
        {"E3:status=241", Request(0xE3, {5}), Response(0xE3, 0xF1, Bytes(16, 0))},
        {"E7:station=9", Request(0xE7), Response(0xE7, 0xF0, {0x44, 0x33, 0x22, 0x11}, 9)},
        {"E3:noanswer", probe, Response(0xE0, 0xF0)},  // another command is untouched
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faultText);
        // Each case needs a fresh simulator: a fault without a count would stay for the next case,
        // and the log must hold just this request and its answer.
        Start();
        std::string error;
        ASSERT_TRUE(sim_->AddFault(c.faultText, &error)) << error;
        EXPECT_EQ(Exchange(c.request), c.wire);
        ASSERT_EQ(sim_->Log().size(), 2u);
        EXPECT_EQ(sim_->Log()[1].bytes, c.wire) << "the log holds what was written";
    }
}

TEST_F(FaultTest, CountedFaultsExpireAndPermanentOnesStay) {
    Start();
    ASSERT_TRUE(sim_->AddFault("E0:status=0xF4:count=2"));
    ASSERT_TRUE(sim_->AddFault("E3:noanswer"));
    EXPECT_EQ(Exchange(Request(0xE0)), Response(0xE0, 0xF4));
    ASSERT_EQ(sim_->Faults().size(), 2u);
    // The count held in the list is what remains, so one use of two leaves 1. After the second use
    // the fault leaves the list, and the E3 fault is the only one left.
    EXPECT_EQ(sim_->Faults()[0].count, 1u);
    EXPECT_EQ(Exchange(Request(0xE0)), Response(0xE0, 0xF4));
    EXPECT_EQ(Exchange(Request(0xE0)), Response(0xE0, 0xF0));
    ASSERT_EQ(sim_->Faults().size(), 1u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Exchange(Request(0xE3, {1})), Bytes{});
    }
    // Requests swallowed by noanswer are still counted, which tells them apart from requests that
    // never arrived.
    EXPECT_EQ(sim_->GetCounters().unanswered, 3u);
    sim_->ClearFaults();
    // 21 bytes are the five of the frame plus one 16-byte block.
    EXPECT_EQ(Exchange(Request(0xE3, {1})).size(), 21u);

    // With "any", the single use goes to whichever command comes first, here E5, and the next
    // request is answered normally.
    ASSERT_TRUE(sim_->AddFault("any:noanswer:count=1"));
    EXPECT_EQ(Exchange(Request(0xE5, {0})), Bytes{});
    EXPECT_EQ(Exchange(Request(0xE5, {0})), Response(0xE5, 0xF0));
}

// A fault that makes the module report failure or ignore the request leaves the card alone; one
// that only damages the answer does not undo the write. A host that sees a broken answer therefore
// cannot conclude that nothing was written.
TEST_F(FaultTest, WriteIsCarriedOutOnlyWhenTheModuleGotToIt) {
    struct Case {
        const char* faultText;
        bool written;
    } cases[] = {
        {"E4:status=0xF1", false},  // the module reports failure
        {"E4:noanswer", false},     // the module never took the request
        {"E4:badxor", true},        // written; the answer broke on the way
        {"E4:truncate=2", true},   {"E4:status=0xF0", true},
    };
    const Bytes data(16, 0xC3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faultText);
        Start();
        ASSERT_TRUE(sim_->AddFault(c.faultText));
        Exchange(Request(0xE4, Concat({9}, data)));
        const CardBytes card = sim_->Card().value();
        // The request writes block 9, which is bytes 144 to 159 of the card.
        EXPECT_EQ(Bytes(card.begin() + 144, card.begin() + 160) == data, c.written);
    }
}

TEST_F(FaultTest, LateAnswerAndPauseMidAnswer) {
    Start();
    ASSERT_TRUE(sim_->AddFault("E0:late=150:count=1"));
    Exchange(Request(0xE0));
    std::vector<WireRecord> log = sim_->Log();
    ASSERT_EQ(log.size(), 2u);
    // Measured from the last byte of the request to the first byte of the answer. The upper bound
    // is loose so that a busy machine does not fail the test.
    const auto delay = log[1].first - log[0].last;
    EXPECT_GE(delay, 150ms);
    EXPECT_LT(delay, 600ms);

    sim_->ClearLog();
    const CardBytes pattern = PatternCard();
    ASSERT_TRUE(sim_->AddFault("E3:pause=120@2"));
    host_->Send(Request(0xE3, {1}));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(host_->Read(2, 500ms), (Bytes{0xAA, 0x01}));
    // Two of the 21 bytes have come, and 19 are still due. A 60 ms read lies within the 120 ms
    // pause and must find nothing; the longer read after it collects the rest.
    EXPECT_EQ(host_->Read(19, 60ms), Bytes{}) << "the answer went on before the pause was over";
    const Bytes rest = host_->Read(19, 1000ms);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 120ms);
    EXPECT_EQ(Concat({0xAA, 0x01}, rest),
              Response(0xE3, 0xF0, Bytes(pattern.begin() + 16, pattern.begin() + 32)));
}

// Writes the whole card the way the library does: chunk after chunk, each
// waiting for its acknowledgement, stopping at the first that fails.
std::vector<Bytes> WriteWholeCard(PtyHost& host, Simulator& sim, const CardBytes& image) {
    std::vector<Bytes> acks;
    for (std::uint8_t sector = 0; sector < 16; ++sector) {
        // Block 0 is not sent, so sector 0 carries 48 bytes starting at 16 and the other sectors
        // 64 each.
        const std::size_t first = sector == 0 ? 16 : sector * 64u;
        const Bytes data = Concat({sector}, Bytes(image.begin() + static_cast<long>(first),
                                                  image.begin() + (sector + 1) * 64));
        // Read before sending, so the wait below is for this very request. Once it has been
        // handled, a short read is enough to tell an answer from silence.
        const std::uint32_t before = sim.GetCounters().handled;
        host.Send(Request(0xF2, data));
        EXPECT_TRUE(sim.WaitForHandled(before + 1, 1000ms));
        acks.push_back(host.Read(5, 50ms));
        if (acks.back() != Response(0xF2, 0xF0)) {
            break;
        }
    }
    return acks;
}

TEST_F(FaultTest, FailingChunkLeavesEarlierSectorsWrittenAndLaterOnesNot) {
    CardBytes image{};
    for (std::size_t i = 0; i < image.size(); ++i) {
        // Each sector gets its own fill byte, 0xF0 for sector 0 up to 0xFF for sector 15, so data
        // that landed in the wrong sector would show.
        image[i] = static_cast<std::uint8_t>(0xF0 ^ (i / 64));
    }
    struct Case {
        const char* faultText;
        Bytes failedAck;
        // Without a count the fault is still there for the second pass and stops it at the same
        // sector; with count=1 it is spent, and all 16 chunks go through.
        bool secondPassFails;
    } cases[] = {
        {"F2:chunk=5:status=241", Response(0xF2, 0xF1), true},
        {"F2:chunk=5:status=0xF4:count=1", Response(0xF2, 0xF4), false},
        {"F2:chunk=5:noanswer:count=1", Bytes{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faultText);
        Start();
        ASSERT_TRUE(sim_->AddFault(c.faultText));
        const std::vector<Bytes> acks = WriteWholeCard(*host_, *sim_, image);
        ASSERT_EQ(acks.size(), 6u);
        EXPECT_EQ(acks[5], c.failedAck);
        const CardBytes card = sim_->Card().value();
        // Starts at 16 because block 0 is never sent; its first byte is checked separately below.
        // Sectors 0 to 4, up to byte 319, must be new, and everything from 320 on must be as
        // before.
        for (std::size_t i = 16; i < card.size(); ++i) {
            const bool written = i < 5 * 64;
            ASSERT_EQ(card[i], written ? image[i] : PatternCard()[i]) << "card byte " << i;
        }
        EXPECT_EQ(card[0], PatternCard()[0]);

        const std::vector<Bytes> again = WriteWholeCard(*host_, *sim_, image);
        EXPECT_EQ(again.size(), c.secondPassFails ? 6u : 16u);
    }
}

TEST_F(FaultTest, ChunksAfterTheFailingOneFailInTheSamePass) {
    // A host that goes on after a failed acknowledgement still cannot get
    // the later sectors written.
    Start();
    // No status is given, so the failing chunk answers with 0xF1.
    ASSERT_TRUE(sim_->AddFault("F2:chunk=14:count=1"));
    // Sector 14 uses up the count, yet 15 must fail too and the fault must stay listed, because it
    // covers the rest of the pass. Going back to sector 14 begins a new pass, which drops the
    // fault and lets the write through.
    for (std::uint8_t sector : {14, 15}) {
        EXPECT_EQ(Exchange(Request(0xF2, Concat({sector}, Bytes(64, 0x99)))), Response(0xF2, 0xF1));
    }
    EXPECT_EQ(sim_->Card(), PatternCard());
    EXPECT_EQ(sim_->Faults().size(), 1u) << "spent, but its pass is not over";
    EXPECT_EQ(Exchange(Request(0xF2, Concat({14}, Bytes(64, 0x99)))), Response(0xF2, 0xF0));
    EXPECT_TRUE(sim_->Faults().empty()) << "a new pass has begun";
}

// The request that reaches the count is still answered with the card present: the second one
// returns the serial, and only the third finds the reader empty, with status 0xF3 and zero data.
// The fault has then done its work and leaves the list.
TEST_F(FaultTest, CardIsTakenAwayAfterTheGivenRequests) {
    Start();
    ASSERT_TRUE(sim_->AddFault("remove-after=2"));
    EXPECT_EQ(Exchange(Request(0xE0)), Response(0xE0, 0xF0));
    EXPECT_EQ(Exchange(Request(0xE7)), Response(0xE7, 0xF0, {0x44, 0x33, 0x22, 0x11}));
    EXPECT_FALSE(sim_->CardPresent());
    EXPECT_EQ(Exchange(Request(0xE7)), Response(0xE7, 0xF3, {0, 0, 0, 0}));
    EXPECT_TRUE(sim_->Faults().empty());

    // Counting only the requests of one command.
    ASSERT_TRUE(sim_->ReinsertCard());
    ASSERT_TRUE(sim_->AddFault("E3:remove-after=1"));
    // E0 does not match the E3 target, so it must not use up the count.
    EXPECT_EQ(Exchange(Request(0xE0)), Response(0xE0, 0xF0));
    EXPECT_TRUE(sim_->CardPresent());
    EXPECT_EQ(Exchange(Request(0xE3, {1})).size(), 21u);
    EXPECT_FALSE(sim_->CardPresent());

    ASSERT_TRUE(sim_->ReinsertCard());
    // Zero requests to wait for means that the card goes as soon as the fault is added, before any
    // exchange.
    ASSERT_TRUE(sim_->AddFault("remove-after=0"));
    EXPECT_FALSE(sim_->CardPresent());
}

}  // namespace
}  // namespace tq::sim::testing
