// The wire trace of TQCARD_TRACE: a full session over the simulator is
// traced frame by frame, and no secret or card content reaches the file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "config/constants.h"
#include "link/trace.h"
#include "sim_fixture.h"

namespace tq::testing {
namespace {

// Zeroing first means a shorter text leaves no stray bytes behind it. A text as long as the field
// has no terminator.
template <std::size_t N>
void Fill(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Produces upper-case pairs with single spaces between them, such as "04 03 02 01", the same form
// in which the trace prints data. The searches for secrets depend on this: with another layout
// they would find nothing and pass wrongly.
std::string Hex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char one[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(one, sizeof one, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += one;
    }
    return text;
}

std::string Hex(const std::string& bytes) {
    return Hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// A last line without a newline is kept too, and an empty text gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The command byte of a "  12.345 > E3 read block ..." line going `direction`.
std::string CommandOf(const std::string& line, char direction) {
    // For "  12.345 > E3 read block" the time starts at 2 and the space after it is at 8, so the
    // direction is at 9 and the command at 11 and 12.
    const std::size_t time = line.find_first_not_of(' ');
    const std::size_t mark = line.find(' ', time);
    // The length test comes before the indexing and guarantees two command characters. Retry,
    // result, open and close lines have no matching direction mark and give an empty string.
    if (time == std::string::npos || mark == std::string::npos || mark + 5 > line.size() ||
        line[mark + 1] != direction || line[mark + 2] != ' ') {
        return "";
    }
    return line.substr(mark + 3, 2);
}

class TraceTest : public SimTest {
  protected:
    std::string path;

    // mkstemp reserves a unique name, and removing the file again lets a test tell whether the
    // library created one. The variable must be set before TQOpen, which is where tracing is
    // switched on or off.
    void SetUp() override {
        SimTest::SetUp();
        char pattern[] = "/tmp/tq-trace-XXXXXX";
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path = pattern;
        unlink(path.c_str());  // the library creates it
        setenv("TQCARD_TRACE", path.c_str(), 1);
    }
    // The base class closes the reader first, so the file is removed after the library has
    // finished with it.
    void TearDown() override {
        SimTest::TearDown();
        unsetenv("TQCARD_TRACE");
        unlink(path.c_str());
    }
    // A missing file gives an empty string, not an error, so a test that searches for absent text
    // must first make sure there is a trace.
    std::string Trace() const {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(TraceTest, FullSessionTracesEveryFrameAndNoSecret) {
    const std::string password = "7319046528";    // the image's password field
    const std::string trailerPw = "pw#48151623";  // 11 bytes, straight into the trailers
    const std::string name = "\xD5\xC5\xC8\xFD";  // GBK text
    const std::string idNumber = "110101199001011234";
    CardRecipe recipe;
    recipe.letter = 'a';
    recipe.data = std::vector<std::uint8_t>(16, 1);
    Insert(recipe);

    // TQOpen is called directly because OpenReader would clear the simulator's log. The trace
    // includes the open's own frames, and the two lists compared below would then differ.
    ASSERT_EQ(TQOpen(kPort, kBaud), 1);
    ASSERT_EQ(TQReadCard(), 0);
    CardStruct person{};
    person.CardTypeCode = 2;
    Fill(person.Password, password);
    Fill(person.PublishOperator, "clerk-07");
    Fill(person.PersonText1, name);
    Fill(person.PersonText3, idNumber);
    Fill(person.PersonText7, "13800000000");
    // Three different non-zero bytes, distinctive enough to search for; the first three bytes of
    // the number in memory are used as one of the secrets.
    person.PersonNumber = 0x5A6B7C;
    ASSERT_EQ(TQSetCardStruct(&person), 0);
    char pw[TQ_PASSWORD_SIZE] = {};
    std::memcpy(pw, trailerPw.data(), sizeof pw);
    ASSERT_EQ(TQWriteCardTypeAndPassword(2, pw), 0);
    // Closing before the trace is read puts the close line at its end.
    TQClose();

    const std::string trace = Trace();
    const std::vector<std::string> lines = Lines(trace);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("open COM5 at 115200 baud"), std::string::npos) << trace;
    EXPECT_NE(lines.back().find("close"), std::string::npos) << trace;

    // Every request the simulator saw has its line, in order, and each its answer.
    std::vector<std::string> sent, answered;
    // A line counts as sent, as answered or as neither, so the two lists keep the order of the
    // frames and leave out everything else.
    for (const std::string& line : lines) {
        if (!CommandOf(line, '>').empty()) {
            sent.push_back(CommandOf(line, '>'));
        } else if (!CommandOf(line, '<').empty()) {
            answered.push_back(CommandOf(line, '<'));
        }
    }
    std::vector<std::string> requests;
    for (const auto& frame : Requests()) {
        char command[3];
        // The third byte of a request frame is its command.
        std::snprintf(command, sizeof command, "%02X", frame[2]);
        requests.push_back(command);
    }
    EXPECT_EQ(sent, requests) << trace;
    // No fault is set in this session, so the answers must match the requests one for one, with no
    // retry in between.
    EXPECT_EQ(answered, requests) << trace;
    EXPECT_NE(trace.find("= result 240 -> status 0"), std::string::npos);

    // No secret, in text or hex: the passwords, the person texts, the keys.
    const std::string number(reinterpret_cast<const char*>(&person.PersonNumber), 3);
    const std::string keyA(reinterpret_cast<const char*>(config::SectorKeyA), 6);
    for (const std::string& secret :
         {password, trailerPw, name, idNumber, std::string("13800000000"), keyA, number}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << Hex(secret);
        EXPECT_EQ(trace.find(Hex(secret)), std::string::npos) << Hex(secret);
    }
    // Nor any four bytes in a row of the card written, beyond block 0 (which
    // holds the serial a serial read shows).
    const Card card = OnCard();
    // The window moves one byte at a time, so a leaked piece is found wherever it starts.
    // Beginning at 16 skips block 0.
    for (std::size_t at = 16; at + 4 <= card.size(); ++at) {
        if (card[at] == card[at + 1] && card[at] == card[at + 2] && card[at] == card[at + 3]) {
            continue;  // runs of one byte say nothing
        }
        // ASSERT ends the test at the first match, so the whole trace is printed once and not for
        // each further window.
        ASSERT_EQ(trace.find(Hex(&card[at], 4)), std::string::npos)
            << "card bytes at " << at << " (" << Hex(&card[at], 4) << ") in the trace:\n"
            << trace;
    }
}

TEST_F(TraceTest, FailedChecksAndRetriesAreNamed) {
    Insert(CardRecipe{});
    ASSERT_EQ(TQOpen(kPort, kBaud), 1);
    char number[TQ_CARD_NUMBER_SIZE] = {};
    // With count=1 the fault spoils a single answer, so the second attempt succeeds and the call
    // still returns 0. The failure can be seen in the trace alone.
    ASSERT_TRUE(sim.AddFault("E7:badxor:count=1"));
    ASSERT_EQ(TQReadCardNo(number), 0);
    ASSERT_TRUE(sim.AddFault("E7:station=2:count=1"));
    ASSERT_EQ(TQReadCardNo(number), 0);
    // Without a count the fault stays in force, so all three attempts go unanswered and the call
    // fails.
    ASSERT_TRUE(sim.AddFault("E7:noanswer"));
    EXPECT_NE(TQReadCardNo(number), 0);
    TQClose();

    const std::string trace = Trace();
    // The expected pieces start at the direction mark, after the time, which differs from run to
    // run. Each is searched for in the whole trace, so their order is not checked.
    for (const char* expected : {
             "< E7 read serial  st 01 len 9/9 failed: bad XOR",
             "< E7 read serial  st 02 len 9/9 failed: wrong station",
             "~ E7 read serial  attempt 1/3 gave 5, retrying",
             "~ E7 read serial  attempt 1/3 gave 3, retrying",
             "< E7 read serial  st 01 len 9/9 status F0 data 04 03 02 01",
             "< E7 read serial  st -- len 0/9 failed: nothing received",
             "~ E7 read serial  attempt 3/3 gave 2, giving up",
             "= result 245 -> status 4",
         }) {
        EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\nin:\n" << trace;
    }
}

TEST_F(TraceTest, UnsetMeansNoTraceAndDash) {
    unsetenv("TQCARD_TRACE");
    Insert(CardRecipe{});
    ASSERT_EQ(TQOpen(kPort, kBaud), 1);
    EXPECT_FALSE(trace::Active());
    TQClose();
    // SetUp removed the file it had reserved, so finding one here would mean the library had made
    // it.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "a trace file appeared without TQCARD_TRACE";

    // A trace on standard error, and a later TQOpen without the variable ends it.
    setenv("TQCARD_TRACE", "-", 1);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(TQOpen(kPort, kBaud), 1);
    EXPECT_TRUE(trace::Active());
    unsetenv("TQCARD_TRACE");
    // The reader is opened again without a TQClose in between: the new open must drop the old
    // trace by itself.
    ASSERT_EQ(TQOpen(kPort, kBaud), 1);
    EXPECT_FALSE(trace::Active());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("> E0 probe"), std::string::npos) << err;
    // The first and last match being at the same place means there is exactly one, from the first
    // open. The second open's probe would have added another.
    EXPECT_EQ(err.find("> E0 probe"), err.rfind("> E0 probe")) << "traced after it was unset";
}

}  // namespace
}  // namespace tq::testing
