// The context frame: status mapping, messages, opening without a reader.

#include <gtest/gtest.h>
#include <tqcardreader.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/context.h"

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace tq {
namespace {

// result is a plain int that is cast to ReaderResult only at the call, so a row can also hold the
// ends of the 16-bit range.
struct MappingCase {
    int result;
    int status;
};

// Results -3..246 have a row each; everything beyond is unknown (100).
const MappingCase kMappingCases[] = {
    {-32768, 100}, {-4, 100}, {-3, 1},  {-2, 2},    {-1, 2},    {0, 100},   {1, 2},
    {3, 2},        {5, 2},    {6, 100}, {239, 100}, {240, 0},   {241, 3},   {242, 3},
    {243, 4},      {244, 4},  {245, 4}, {246, 3},   {247, 100}, {255, 100}, {32767, 100},
};

// One context serves all rows, and both the return value and the stored StatusCode are checked. A
// mapping that returned the right code without storing it would leave the previous row's status
// behind, as at -3, where 1 must replace 100.
TEST(StatusMapping, ReaderResultsFoldIntoStatusCodes) {
    ReaderContext context{};
    for (const MappingCase& c : kMappingCases) {
        EXPECT_EQ(MapReaderResult(context, static_cast<ReaderResult>(c.result)), c.status)
            << "result " << c.result;
        EXPECT_EQ(context.StatusCode, c.status);
    }
}

// code alone does not identify a message, since three rows share 9. The text is what tells them
// apart.
struct MessageCase {
    Message message;
    int code;
    const char* gbkHex;
    const char* utf8;
};

// Expected GBK texts are compared as upper-case hex, two digits per byte. The cast to unsigned
// char matters: where char is signed, the byte B2 would be widened to FFFFFFB2, and the three-byte
// buffer would keep only its first two digits, FF.
std::string Hex(const char* text) {
    std::string out;
    char two[3];
    for (const char* p = text; *p != '\0'; ++p) {
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(*p));
        out += two;
    }
    return out;
}

const MessageCase kMessageCases[] = {
    {Message::Ok, 0, "B2D9D7F7B3C9B9A6A3A1", "操作成功！"},
    {Message::PortConflict, 1, "B6CBBFDAB3E5CDBBA3A1", "端口冲突！"},
    {Message::ReaderError, 2, "B6C1BFA8C6F7B3F6B4EDA3A1", "读卡器出错！"},
    {Message::InvalidCard, 3, "CEDED0A7BFA8A3A1", "无效卡！"},
    {Message::CardNotReady, 4, "BFA8CEB4D7BCB1B8BAC3A3A1", "卡未准备好！"},
    {Message::NoData, 6, "C3BBD3D0CAFDBEDDA3A1", "没有数据！"},
    {Message::CardDataError, 8, "BFA8CAFDBEDDB4EDCEF3A3A1", "卡数据错误！"},
    {Message::BufferTooSmall, 9, "BBBAB3E5C7F8CCABD0A1A3A1", "缓冲区太小！"},
    {Message::DataEmpty, 9, "CAFDBEDDCEAABFD5A3A1", "数据为空！"},
    {Message::DataTooLarge, 9, "CAFDBEDDCCABB4F3A3A1", "数据太大！"},
    {Message::UnknownError, 100, "CEB4D6AAB4EDCEF3A3A1", "未知错误！"},
};

// SetStatus leaves the GBK text in the context, and Utf8ForGbk is then given that very text, so
// the two checks together tie each GBK string to its UTF-8 twin.
TEST(StatusMessages, GbkBytesAndUtf8Twins) {
    ReaderContext context{};
    for (const MessageCase& c : kMessageCases) {
        EXPECT_EQ(SetStatus(context, c.message), c.code);
        EXPECT_EQ(Hex(context.MessageText), c.gbkHex) << c.utf8;
        EXPECT_STREQ(Utf8ForGbk(context.MessageText), c.utf8);
    }
}

// The first half needs a process state without a context, which the leading TQClose brings about
// whatever ran before. Refused calls must also leave the caller's buffer as it was.
TEST(NoContext, ExportsRefuseAndOpenCloseAlwaysWork) {
    char text[32] = "untouched";
    TQClose();  // closing nothing is harmless
    EXPECT_EQ(TQBeep(1), -1);
    EXPECT_EQ(TQGetMessage(text, sizeof text), -1);
    EXPECT_EQ(TQGetMessageUtf8(text, sizeof text), -1);
    EXPECT_STREQ(text, "untouched");

    // Port 0 yields a context with no port behind it, which is enough for the message calls to
    // work.
    EXPECT_EQ(TQOpen(0, 9600), 1);
    EXPECT_EQ(TQGetMessage(text, sizeof text), 0);
    EXPECT_STREQ(text, "");  // a new context has no message yet
    TQClose();
    TQClose();
    EXPECT_EQ(TQBeep(1), -1);
}

// The size passed in includes the terminator, and the cut falls back to the last whole character.
// The return value stays the status code, here 1, however much of the text fits.
TEST(Messages, CutWithoutSplittingACharacter) {
    ASSERT_EQ(TQOpen(0, 9600), 1);
    ASSERT_EQ(TQBeep(1), 1);  // no port: 端口冲突！
    char buffer[16];

    EXPECT_EQ(TQGetMessage(buffer, 5), 1);  // room for 4 bytes = two GBK characters
    EXPECT_EQ(Hex(buffer), "B6CBBFDA");
    EXPECT_EQ(TQGetMessage(buffer, 4), 1);  // 3 bytes: only one whole character
    EXPECT_EQ(Hex(buffer), "B6CB");
    EXPECT_EQ(TQGetMessageUtf8(buffer, 8), 1);  // 7 bytes: two 3-byte characters
    EXPECT_STREQ(buffer, "端口");
    // With size 0 not even a terminator may be written, and the fill makes such a write visible.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(TQGetMessageUtf8(buffer, 0), 1);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(TQGetMessageUtf8(nullptr, 8), -1);
    TQClose();
}

// Two beeps must take at least 600 ms, so 300 ms each even with no device to wait for. Only a
// lower bound is checked because a busy machine may sleep longer, and steady_clock is not moved by
// changes to the system time.
TEST(Beep, UnconnectedContextSleepsPerBeepAndReportsPortConflict) {
    ASSERT_EQ(TQOpen(0, 9600), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TQBeep(2), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    EXPECT_EQ(TQBeep(0), 0);  // no beep asked for, none failed
    TQClose();
}

#ifndef _WIN32
// Each test points TQCARD_COM7 at the device that port 7 should open. TearDown also runs after a
// failed ASSERT, so neither an open port nor the variable reaches the next test.
class PortOpenTest : public ::testing::Test {
  protected:
    void TearDown() override {
        TQClose();
        unsetenv("TQCARD_COM7");
    }
    // TQGetMessage returns the status code along with the text; only the code is wanted here.
    short Status() {
        char text[64];
        return TQGetMessage(text, sizeof text);
    }
};

// A failed open returns -1 yet leaves a context behind, which is why the status and CurrentContext
// can be read after it.
TEST_F(PortOpenTest, PortsThatCannotBeOpenedGivePortConflict) {
    setenv("TQCARD_COM7", "/nonexistent/tty", 1);
    EXPECT_EQ(TQOpen(7, 9600), -1);
    EXPECT_EQ(Status(), 1);
    EXPECT_EQ(CurrentContext->PortOpen, 0);

    EXPECT_EQ(TQOpen(257, 9600), -1);
    EXPECT_EQ(Status(), 1);
    // CurrentPort is the port number less one, and it is set even though the open was refused.
    EXPECT_EQ(CurrentPort, 256);

    // A plain file is not a serial port.
    char path[] = "/tmp/tqcard-not-a-tty-XXXXXX";
    // mkstemp writes the final name into path, so path has to be a writable array. It also creates
    // the file, so this case is not a second missing path.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    setenv("TQCARD_COM7", path, 1);
    EXPECT_EQ(TQOpen(7, 9600), -1);
    EXPECT_EQ(Status(), 1);
    close(fd);
    unlink(path);
}

// A pseudo-terminal stands in for the serial line: the library opens the slave side by its name
// while the test keeps the master and never answers.
TEST_F(PortOpenTest, PortWithoutAReaderIsReaderErrorAndStaysOpen) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    setenv("TQCARD_COM7", ptsname(master), 1);

    // The return value is -1 as for a port that cannot be opened; status 2 and PortOpen 1 are what
    // set this case apart.
    EXPECT_EQ(TQOpen(7, 115200), -1);
    EXPECT_EQ(Status(), 2);
    EXPECT_EQ(CurrentContext->PortOpen, 1);
    EXPECT_NE(PortTable[6], kNoPort);

    // What the library wrote was the probe, once more for a module that may
    // have been left mid-frame (nothing came back), and nothing after it.
    unsigned char probe[16] = {};
    // Two probes of four bytes make 8. The buffer has room for 16, so further output waiting there
    // would raise the count.
    EXPECT_EQ(read(master, probe, sizeof probe), 8);
    EXPECT_EQ(probe[0], 0xAA);
    EXPECT_EQ(probe[2], 0xE0);
    EXPECT_EQ(probe[4], 0xAA);
    EXPECT_EQ(probe[6], 0xE0);

    TQClose();
    EXPECT_EQ(PortTable[6], kNoPort);
    close(master);
}

// An flock lock belongs to the open file description, not to the process. The test's own second
// descriptor therefore blocks the library just as another program's would.
TEST_F(PortOpenTest, PortHeldByAnotherProgramIsRefused) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int other = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // LOCK_NB makes a lock that is already taken fail the test instead of hanging it.
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    setenv("TQCARD_COM7", ptsname(master), 1);

    EXPECT_EQ(TQOpen(7, 9600), -1);
    EXPECT_EQ(Status(), 1);
    close(other);
    close(master);
}
#endif

}  // namespace
}  // namespace tq
