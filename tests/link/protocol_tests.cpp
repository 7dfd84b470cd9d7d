// Frame building, response validation and the retried and whole-card
// transfers, over an in-memory link.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "link/reader.h"
#include "link/trace.h"
#include "link/transfers.h"
#include "memory_link.h"

namespace tq::testing {
namespace {

// These tests drive the reader commands and card transfers over a link that keeps the sent frames
// in `written` and takes its answers from `respond`. A test scripts the answer, fills the buffer
// with request data, makes the call, and then compares the result, the sent bytes and what the
// buffer holds. The same buffer carries the request in and the answer out, so it has to be filled
// again before another call. Single commands are methods of the link, while the retried and
// whole-card transfers are given no link and work on the reader that `bound` puts in place.
class ProtocolTest : public ::testing::Test {
  protected:
    BoundMemoryLink bound;
    // Refers into `bound`, so it must stay declared after it.
    MemoryLink& link = bound.link;
    std::uint8_t buffer[kFrameBufferSize] = {};
};

TEST_F(ProtocolTest, RequestFramesCarryStationCommandDataAndXor) {
    // Echoes the command byte of whatever was asked. Only the sent frames are compared here, so
    // the results of the three calls are not looked at.
    link.respond = [](const Bytes& request) { return Frame(1, request[2], 0xF0, Bytes(16, 0)); };

    link.ProbeReader();
    link.BeepOnce(buffer);
    // Set only now because the beep used the same buffer for its own data byte, 0. The check byte
    // covers the command and data but not the station: E3 ^ 17 = F4.
    buffer[0] = 0x17;
    link.ReadBlock(buffer);

    ASSERT_EQ(link.written.size(), 3u);
    EXPECT_EQ(link.written[0], (Bytes{0xAA, 0x01, 0xE0, 0xE0}));
    EXPECT_EQ(link.written[1], (Bytes{0xAA, 0x01, 0xE5, 0x00, 0xE5}));
    EXPECT_EQ(link.written[2], (Bytes{0xAA, 0x01, 0xE3, 0x17, 0xF4}));
}

TEST_F(ProtocolTest, ReadBlockLeavesTheBlockThenZerosInTheBuffer) {
    Bytes block(16);
    for (int i = 0; i < 16; ++i) {
        block[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    link.respond = [&](const Bytes&) { return Frame(1, 0xE3, 0xF0, block); };
    // Stale 0x55 bytes would show up in the loop below if the command did not clear the rest of
    // the buffer.
    std::memset(buffer, 0x55, sizeof buffer);
    buffer[0] = 5;

    ASSERT_EQ(link.ReadBlock(buffer), 240);
    EXPECT_EQ(Bytes(buffer, buffer + 16), block);
    for (int i = 16; i < kFrameBufferSize; ++i) {
        ASSERT_EQ(buffer[i], 0) << i;
    }
}

TEST_F(ProtocolTest, ReadSerialSendsTheBufferTextAsRequestData) {
    link.respond = [](const Bytes&) { return Frame(1, 0xE7, 0xF0, {1, 2, 3, 4}); };
    // The text's terminating zero sets the request length: two data bytes go out, and the check
    // byte is E7 ^ 41 ^ 42 = E4.
    std::strcpy(reinterpret_cast<char*>(buffer), "AB");

    ASSERT_EQ(link.ReadSerial(buffer), 240);
    EXPECT_EQ(link.written[0], (Bytes{0xAA, 0x01, 0xE7, 'A', 'B', 0xE7 ^ 'A' ^ 'B'}));
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 4}));
}

TEST_F(ProtocolTest, AuthenticationPrependsTheKeyType) {
    link.respond = [](const Bytes&) { return Frame(1, 0xE1, 0xF0); };
    // The caller supplies seven bytes. The command puts 0x61 in front of them, so the frame is 3 +
    // 8 + 1 = 12 bytes long.
    for (int i = 0; i < 7; ++i) {
        buffer[i] = static_cast<std::uint8_t>(i + 1);
    }
    link.AuthKeyB(buffer);
    const Bytes& sent = link.written[0];
    ASSERT_EQ(sent.size(), 12u);
    EXPECT_EQ(Bytes(sent.begin() + 3, sent.begin() + 11), (Bytes{0x61, 1, 2, 3, 4, 5, 6, 7}));
}

// `requestBytes` counts data only, so the sent frame is 4 longer (start, station, command, XOR).
// `answerBytes` counts the whole frame, of which 5 are not data: a block read's 21 leaves 16. The
// 8 for a key includes the key type that the command adds itself.
struct CommandCase {
    const char* name;
    std::function<ReaderResult(MemoryLink&, std::uint8_t*)> run;
    std::uint8_t byte;
    std::size_t requestBytes;
    std::size_t answerBytes;
    // How the command takes the caller's buffer.
    enum Buffer { Own, Text, Data } buffer;  // a cleared one of its own; its text; its bytes
};

// The frame sizes of each command as the module knows them.
const CommandCase kCommandCases[] = {
    {"probe", [](MemoryLink& l, std::uint8_t*) { return l.ProbeReader(); }, 0xE0, 0, 5,
     CommandCase::Own},
    {"key A", [](MemoryLink& l, std::uint8_t* b) { return l.AuthKeyA(b); }, 0xE1, 8, 5,
     CommandCase::Data},
    {"key B", [](MemoryLink& l, std::uint8_t* b) { return l.AuthKeyB(b); }, 0xE1, 8, 5,
     CommandCase::Data},
    {"E2", [](MemoryLink& l, std::uint8_t* b) { return l.CmdE2(b); }, 0xE2, 17, 5,
     CommandCase::Data},
    {"read block", [](MemoryLink& l, std::uint8_t* b) { return l.ReadBlock(b); }, 0xE3, 1, 21,
     CommandCase::Data},
    {"write block", [](MemoryLink& l, std::uint8_t* b) { return l.WriteBlock(b); }, 0xE4, 17, 5,
     CommandCase::Data},
    {"beep", [](MemoryLink& l, std::uint8_t* b) { return l.BeepOnce(b); }, 0xE5, 1, 5,
     CommandCase::Data},
    {"E6", [](MemoryLink& l, std::uint8_t*) { return l.CmdE6(); }, 0xE6, 0, 5, CommandCase::Own},
    {"read serial", [](MemoryLink& l, std::uint8_t* b) { return l.ReadSerial(b); }, 0xE7, 0, 9,
     CommandCase::Text},
    {"E8", [](MemoryLink& l, std::uint8_t* b) { return l.CmdE8(b); }, 0xE8, 5, 5,
     CommandCase::Data},
    {"E9", [](MemoryLink& l, std::uint8_t* b) { return l.CmdE9(b); }, 0xE9, 6, 5,
     CommandCase::Data},
    {"EA", [](MemoryLink& l, std::uint8_t* b) { return l.CmdEA(b); }, 0xEA, 6, 5,
     CommandCase::Data},
};

// Each command sends its request length and takes exactly its answer's
// data: an answer length too short breaks the XOR check, one too long
// copies the XOR byte into the buffer.
TEST_F(ProtocolTest, EveryCommandSendsItsRequestAndTakesItsAnswer) {
    for (const CommandCase& c : kCommandCases) {
        // One link serves all the cases, and the count of one frame below holds only if the
        // earlier frames are dropped.
        link.written.clear();
        Bytes data(c.answerBytes - 5);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(0x31 + i);
        }
        const Bytes answer = Frame(1, c.byte, 0xF0, data);
        // A zero XOR byte copied into the buffer would look like the expected zero after the data,
        // hiding an answer length that is one too long. For the serial it is E7 ^ F0 ^ 31 ^ 32 ^
        // 33 ^ 34 = 13.
        ASSERT_NE(answer.back(), 0) << c.name;
        link.respond = [&](const Bytes&) { return answer; };
        // A text command would send the 0x11 filler as text, so it gets an empty buffer and a
        // request without data. For the others the filler shows whether the buffer is cleared
        // after the answer.
        std::memset(buffer, c.buffer == CommandCase::Text ? 0 : 0x11, sizeof buffer);

        ASSERT_EQ(c.run(link, buffer), 240) << c.name;
        ASSERT_EQ(link.written.size(), 1u) << c.name;
        EXPECT_EQ(link.written[0].size(), c.requestBytes + 4) << c.name;
        EXPECT_EQ(link.written[0][2], c.byte) << c.name;
        // Commands with a buffer of their own never see this one, which still holds the filler.
        if (c.buffer != CommandCase::Own) {
            EXPECT_EQ(Bytes(buffer, buffer + data.size()), data) << c.name;
            EXPECT_EQ(buffer[data.size()], 0) << c.name;
        }
    }
}

TEST(CommandNames, TheTraceNamesEachCommandAndNoOther) {
    const std::pair<std::uint8_t, std::string> names[] = {
        {0xE0, "probe"},       {0xE1, "authenticate"}, {0xE2, "command E2"}, {0xE3, "read block"},
        {0xE4, "write block"}, {0xE5, "beep"},         {0xE6, "command E6"}, {0xE7, "read serial"},
        {0xE8, "command E8"},  {0xE9, "command E9"},   {0xEA, "command EA"}, {0xED, "read card"},
        {0xF2, "write chunk"},
    };
    for (const auto& [byte, name] : names) {
        EXPECT_EQ(trace::CommandName(byte), name) << static_cast<int>(byte);
    }
    // The values next to the named ranges, plus both ends of the byte range.
    for (const std::uint8_t other : {0x00, 0xDF, 0xEB, 0xEC, 0xEE, 0xF1, 0xF3, 0xFF}) {
        EXPECT_STREQ(trace::CommandName(other), "?") << static_cast<int>(other);
    }
}

// `response` reaches the link as it stands, malformed or not. `expected` is the status byte of a
// valid frame, or a small code: 2 for no frame, 3 for another station, 4 for a wrong echo, 5 for a
// bad XOR.
struct ValidationCase {
    const char* name;
    Bytes response;
    ReaderResult expected;
};

// The checksum is checked before the echo; the station before both.
const ValidationCase kValidationCases[] = {
    {"success", Frame(1, 0xE0, 0xF0), 240},
    {"status passed up", Frame(1, 0xE0, 0xF3), 243},
    {"nothing arrives", {}, 2},
    {"no frame start", {0xAB, 0x01, 0xE0, 0xF0, 0x10}, 2},
    {"other station", Frame(2, 0xE0, 0xF0), 3},
    {"bad xor", {0xAA, 0x01, 0xE0, 0xF0, 0x11}, 5},
    {"wrong echo, good xor", Frame(1, 0xE1, 0xF0), 4},
    {"wrong echo and bad xor", {0xAA, 0x01, 0xE1, 0xF0, 0x10}, 5},
    {"extra bytes ignored",
     [] {
         // The probe takes a five-byte answer, so these two bytes lie past the XOR byte and must
         // not enter the check.
         Bytes b = Frame(1, 0xE0, 0xF0);
         b.insert(b.end(), {0x12, 0x34});
         return b;
     }(),
     240},
    {"short frame padded with zeros", {0xAA, 0x01, 0xE0, 0xF0}, 5},
};

TEST_F(ProtocolTest, ResponseValidationOrder) {
    for (const ValidationCase& c : kValidationCases) {
        link.respond = [&](const Bytes&) { return c.response; };
        EXPECT_EQ(link.ProbeReader(), c.expected) << c.name;
    }
}

TEST_F(ProtocolTest, NoLinkWhenThePortEntryIsEmpty) {
    // The link looks its port up in this table when it sends; an empty entry gives -3 before
    // anything is written.
    PortTable[0] = kNoPort;
    EXPECT_EQ(link.ProbeReader(), -3);
    EXPECT_TRUE(link.written.empty());
}

TEST_F(ProtocolTest, WriteIsTriedThreeTimes) {
    link.respond = [](const Bytes&) { return Frame(1, 0xE0, 0xF0); };
    // Two failures leave the third try to succeed; three use up the tries and give 1. The counter
    // back at 0 shows that all three were made.
    link.failWrites = 2;
    EXPECT_EQ(link.ProbeReader(), 240);
    link.failWrites = 3;
    EXPECT_EQ(link.ProbeReader(), 1);
    EXPECT_EQ(link.failWrites, 0);
}

TEST_F(ProtocolTest, LastFramesAreReportedUpToTheirLastNonZeroByte) {
    link.respond = [](const Bytes&) { return Frame(1, 0xE0, 0xF0); };
    std::uint8_t out[kFrameBufferSize];
    link.ProbeReader();
    EXPECT_EQ(link.GetLastRequest(out), 4);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xAA, 0x01, 0xE0, 0xE0}));
    EXPECT_EQ(link.GetLastResponse(out), 5);

    // A beep whose XOR byte is zero would be AA 01 E5 xx 00 with xx = E5.
    buffer[0] = 0xE5;
    // Sends the five bytes AA 01 E5 E5 00. A final zero cannot be told from the unused rest of the
    // frame, so the reported length is 4.
    link.BeepOnce(buffer);
    EXPECT_EQ(link.GetLastRequest(out), 4);
}

TEST_F(ProtocolTest, StationRange) {
    // A refused station returns -1 and leaves the old one in force; an accepted one is returned.
    EXPECT_EQ(link.SetStation(256), -1);
    EXPECT_EQ(link.Station, 1);
    EXPECT_EQ(link.SetStation(255), 255);
    EXPECT_EQ(link.Station, 255);
}

TEST_F(ProtocolTest, OverlongRequestIsCutToTheFrame) {
    link.respond = [](const Bytes&) { return Frame(1, 0xE0, 0xF0); };
    // Leaves no zero byte to end the text, so only the frame's own limit of 100 bytes can stop the
    // copy.
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_TRUE(link.SendFrame(0xE7, buffer, 0));
    EXPECT_EQ(link.written[0].size(), 100u);
}

// --- Retried transfers --------------------------------------------------

TEST_F(ProtocolTest, PersistentStatusIsRetriedThreeTimesLeavingTheRequest) {
    link.respond = [](const Bytes&) { return Frame(1, 0xE3, 0xF3, Bytes(16, 0)); };
    buffer[0] = 9;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadBlockRetried(buffer), 243);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(link.written.size(), 3u);
    // A failed answer must not reach the buffer, or the next try would ask for another block. The
    // time below also shows that a pause follows the last failure.
    EXPECT_EQ(buffer[0], 9);
    EXPECT_GE(elapsed, std::chrono::milliseconds(60));  // three 20 ms pauses
}

TEST_F(ProtocolTest, RetrySucceedsOnTheSecondAttempt) {
    int calls = 0;
    link.respond = [&](const Bytes& request) {
        EXPECT_EQ(request, (Bytes{0xAA, 0x01, 0xE3, 0x04, 0xE3 ^ 0x04}));
        // The failing answer carries 0x42 as well. Had it been copied, the second request would
        // name block 0x42 and fail the comparison above.
        return Frame(1, 0xE3, ++calls == 1 ? 0xF4 : 0xF0, Bytes(16, 0x42));
    };
    buffer[0] = 4;
    EXPECT_EQ(ReadBlockRetried(buffer), 240);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(buffer[0], 0x42);
    EXPECT_EQ(buffer[16], 0);
}

TEST(TransfersUnbound, EveryTransferNeedsABoundReader) {
    // This test uses no fixture, so nothing may be bound here; a reader left over from another
    // test would make the -3 results meaningless.
    ASSERT_EQ(BoundReader, nullptr);
    std::uint8_t buffer[kFrameBufferSize] = {7};
    std::uint8_t image[1100] = {};
    EXPECT_EQ(ReadBlockRetried(buffer), -3);
    EXPECT_EQ(WriteBlockRetried(buffer), -3);
    EXPECT_EQ(ReadSerialRetried(buffer), -3);
    EXPECT_EQ(ReadWholeCard(image), -3);
    EXPECT_EQ(WriteWholeCard(image), -3);
    EXPECT_EQ(buffer[0], 7);
}

// --- Whole-card transfers -----------------------------------------------

Bytes WholeCardResponse(std::uint8_t station, std::uint8_t status, std::uint8_t fill) {
    Bytes card(1024);
    for (int i = 0; i < 1024; ++i) {
        // Wraps at 256: with a fill of 3, byte 1023 is 1026 mod 256 = 2.
        card[i] = static_cast<std::uint8_t>(fill + i);
    }
    return Frame(station, 0xED, status, card);
}

TEST_F(ProtocolTest, WholeCardReadAcceptsAnyStation) {
    // The link's own station is 1, and an answer from station 9 is still taken.
    link.respond = [](const Bytes&) { return WholeCardResponse(9, 0xF0, 3); };
    std::uint8_t image[1100];
    std::memset(image, 0xEE, sizeof image);
    EXPECT_EQ(ReadWholeCard(image), 240);
    EXPECT_EQ(link.written[0], (Bytes{0xAA, 0x01, 0xED, 0xED}));
    EXPECT_EQ(image[0], 3);
    EXPECT_EQ(image[1023], static_cast<std::uint8_t>(3 + 1023));
    for (int i = 1024; i < 1100; ++i) {
        ASSERT_EQ(image[i], 0);
    }
}

TEST_F(ProtocolTest, WholeCardReadFailures) {
    std::uint8_t image[1100];

    link.respond = [](const Bytes&) {
        Bytes b = WholeCardResponse(1, 0xF0, 0);
        // One flipped bit breaks the XOR check, and the image must then come back all zeros.
        b[500] ^= 1;
        return b;
    };
    EXPECT_EQ(ReadWholeCard(image), 246);
    EXPECT_TRUE(std::all_of(image, image + 1100, [](std::uint8_t b) { return b == 0; }));

    // A valid frame with a failure status still delivers its bytes.
    link.respond = [](const Bytes&) { return WholeCardResponse(1, 0xF3, 1); };
    EXPECT_EQ(ReadWholeCard(image), 246);
    // The image is filled although the result is 246, so a caller has to go by the result and not
    // by the contents.
    EXPECT_EQ(image[0], 1);

    link.respond = nullptr;
    EXPECT_EQ(ReadWholeCard(image), 246);

    // 245 means that the request could not be sent; 246 covers the failures after sending.
    link.failWrites = 3;
    EXPECT_EQ(ReadWholeCard(image), 245);
}

TEST_F(ProtocolTest, WholeCardWriteSendsSixteenChunksOfTheImage) {
    link.respond = [](const Bytes&) { return Frame(5, 0xF2, 0xF0); };  // any station
    std::uint8_t image[1100];
    for (int i = 0; i < 1100; ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7);
    }
    EXPECT_EQ(WriteWholeCard(image), 240);
    ASSERT_EQ(link.written.size(), 16u);
    EXPECT_EQ(link.purges, 16);

    const Bytes& first = link.written[0];
    // Chunk 0 leaves out the card's first 16 bytes, so it carries its number and 48 bytes; the
    // other 4 are framing.
    ASSERT_EQ(first.size(), 4u + 49u);
    EXPECT_EQ(first[3], 0);
    EXPECT_EQ(Bytes(first.begin() + 4, first.end() - 1), Bytes(image + 16, image + 64));

    const Bytes& last = link.written[15];
    ASSERT_EQ(last.size(), 4u + 65u);
    // Chunk 15 is a full one, starting at 15 * 64 = 960.
    EXPECT_EQ(last[3], 15);
    EXPECT_EQ(Bytes(last.begin() + 4, last.end() - 1), Bytes(image + 960, image + 1024));
    std::uint8_t check = 0;
    // Starts at the command byte and includes the check byte itself, so a correct frame comes to
    // 0.
    for (std::size_t i = 2; i < last.size(); ++i) {
        check ^= last[i];
    }
    EXPECT_EQ(check, 0);
}

TEST_F(ProtocolTest, FailingAcknowledgementStopsTheWrite) {
    link.respond = [&](const Bytes& request) {
        // `request[3]` is the chunk number. Refusing number 4 means that five chunks, 0 to 4, have
        // gone out when the write stops.
        return Frame(1, 0xF2, request[3] == 4 ? 0xF1 : 0xF0);
    };
    std::uint8_t image[1100] = {};
    EXPECT_EQ(WriteWholeCard(image), 246);
    EXPECT_EQ(link.written.size(), 5u);

    link.written.clear();
    link.respond = nullptr;
    EXPECT_EQ(WriteWholeCard(image), 246);
    EXPECT_EQ(link.written.size(), 1u);

    link.failWrites = 3;
    EXPECT_EQ(WriteWholeCard(image), 245);
}

}  // namespace
}  // namespace tq::testing
