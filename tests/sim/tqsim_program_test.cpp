// The tqsim program as scripts and people use it: started as a process,
// driven over its pty and its control input, stopped by a signal.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "pty_host.h"

extern char** environ;

namespace tq::sim::testing {
namespace {

// Runs tqsim as a child process and holds the far ends of its stdin and stdout. ReadLine and
// ReadAll share buffer_, so bytes read past one line wait there for the next call. status_ stays
// negative until Wait has reaped the child.
class Program {
  public:
    Program(const std::vector<std::string>& args, const std::string& stderrPath) {
        int in[2];
        int out[2];
        // Close-on-exec on all four ends leaves the child only the copies made as 0 and 1. If it
        // inherited the write end of its own stdin, it would never see that input end.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Stderr goes to a file, so a test can read it after the exit and it can't block the child
        // on a full pipe. Truncation lets several runs in one test use the same path.
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> argv = {TQSIM_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers lead into the strings of argv, which must stay unchanged until the spawn.
        // The closing null marks the end of the list.
        std::vector<char*> raw;
        for (std::string& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        if (posix_spawn(&pid_, TQSIM_EXE, &actions, nullptr, raw.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // As long as this copy of the write end is open, stdout never reaches its end and ReadAll
        // would run into its timeout.
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~Program() {
        // A child already reaped by Wait must not be signalled, since its number may belong to
        // another process by now.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(stdin_);
        close(stdout_);
    }

    bool ok() const { return pid_ > 0; }
    void Signal(int signo) { kill(pid_, signo); }
    void Write(const std::string& text) {
        ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // One line of stdout without its newline; empty on timeout or end.
    std::string ReadLine(std::chrono::milliseconds timeout = 3000ms) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            // The buffer is searched before waiting, because one read may bring several lines.
            // After "insert" and "fault" sent together, the second answer may already be here.
            const std::size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd pfd{stdout_, POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                // An unfinished line stays in buffer_ and is completed by a later call.
                return {};
            }
            char chunk[512];
            const ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) {
                return {};
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Everything up to the end of stdout.
    std::string ReadAll(std::chrono::milliseconds timeout = 3000ms) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd pfd{stdout_, POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char chunk[4096];
            const ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        std::string all;
        // Takes along whatever ReadLine had left over and empties the buffer. On a timeout this is
        // the part received so far.
        all.swap(buffer_);
        return all;
    }

    // Exit status, or -1 if still running after `timeout`.
    int Wait(std::chrono::milliseconds timeout = 3000ms) {
        const auto end = Clock::now() + timeout;
        // Once known, the status is kept, so a further call returns it without asking for a child
        // that is gone.
        while (status_ < 0 && Clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Death by a signal gives 128 plus its number, 143 for SIGTERM. An expected 0
                // after a signal therefore means that the program caught it and exited normally.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int status_ = -1;
    std::string buffer_;
};

// A file that does not exist yet reads as empty, so this can be polled with Eventually.
std::string ReadText(const std::string& path) {
    const Bytes bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Does not follow links: one whose target has vanished still counts as existing, which matters
// once the program has closed its pty.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Waits until `check` holds, for up to two seconds.
template <typename Check>
bool Eventually(Check check) {
    for (int i = 0; i < 400; ++i) {
        if (check()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the final pause, 400 times 5 ms in.
    return check();
}

// The simulator runs in another process and its counters are out of reach, so the caller gives the
// length of the answer instead. The call returns as soon as that many bytes are in; a shorter
// answer costs the full two seconds.
Bytes Exchange(PtyHost& host, const Bytes& request, std::size_t answer) {
    host.Send(request);
    return host.Read(answer, 2000ms);
}

TEST(TqsimProgram, ServesACardFileWritesItBackAndTakesControlCommands) {
    TempDir dir;
    const std::string card = dir / "card.bin";
    const std::string link = dir / "com5";
    const std::string ready = dir / "ready";
    WriteFileBytes(card, ToBytes(PatternCard()));
    Program tqsim({"--card", card, "--link", link, "--ready-file", ready, "--control", "--baud",
                   "0", "--turnaround=0"},
                  dir / "stderr");
    ASSERT_TRUE(tqsim.ok());
    // The first line on stdout is the slave's path, and reading it also tells the test that the
    // pty exists. The link and the ready file must name the same path.
    const std::string path = tqsim.ReadLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), path);
    EXPECT_TRUE(Eventually([&] { return ReadText(ready) == path + "\n"; }));

    PtyHost host(link);
    ASSERT_TRUE(host.ok());
    const Bytes data(16, 0xAB);
    Bytes write(17, 0xAB);  // block 1, then the 16 bytes
    write[0] = 1;
    EXPECT_EQ(Exchange(host, Request(0xE4, write), 5), Response(0xE4, 0xF0));
    // The answer may reach the host before the card file has been updated, hence the wait. Block 1
    // is bytes 16 to 31 of the file.
    EXPECT_TRUE(Eventually([&] {
        const Bytes file = ReadFileBytes(card);
        return file.size() == 1024 && Bytes(file.begin() + 16, file.begin() + 32) == data;
    })) << "the write did not reach the card file";

    tqsim.Write("remove\n");
    EXPECT_EQ(tqsim.ReadLine().rfind("ok:", 0), 0u);
    EXPECT_EQ(Exchange(host, Request(0xE3, {1}), 21), Response(0xE3, 0xF3, Bytes(16, 0)));
    // Two commands in one write are carried out in order and answered by one line each. The fault
    // has count=1 and is used up by the single probe below.
    tqsim.Write("insert\nfault E0:status=0xF4:count=1\n");
    EXPECT_EQ(tqsim.ReadLine().rfind("ok:", 0), 0u);
    EXPECT_EQ(tqsim.ReadLine(), "ok: fault E0:status=0xF4:count=1");
    EXPECT_EQ(Exchange(host, Request(0xE3, {1}), 21), Response(0xE3, 0xF0, data));
    EXPECT_EQ(Exchange(host, Request(0xE0), 5), Response(0xE0, 0xF4));
    // Bad input gets an error line on stdout and does not end the program: the status command
    // behind it is still answered.
    tqsim.Write("fault E0:late\nbogus\nstatus\n");
    EXPECT_EQ(tqsim.ReadLine().rfind("error: fault 'E0:late'", 0), 0u);
    EXPECT_EQ(tqsim.ReadLine().rfind("error: unknown command 'bogus'", 0), 0u);
    const std::string status = tqsim.ReadLine();
    EXPECT_NE(status.find("on the reader, serial 0x11223344"), std::string::npos) << status;

    tqsim.Signal(SIGTERM);
    EXPECT_EQ(tqsim.Wait(), 0) << ReadText(dir / "stderr");
    // A normal stop takes the link and the ready file away but keeps the card file with its
    // written block.
    EXPECT_FALSE(Exists(link));
    EXPECT_FALSE(Exists(ready));
    const Bytes file = ReadFileBytes(card);
    ASSERT_EQ(file.size(), 1024u);
    EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 32), data);
}

// Read-only protects the file, not the card in the simulator: the write is accepted and reads
// back, while the file keeps its original bytes.
TEST(TqsimProgram, ReadOnlyCardFileIsNeverWritten) {
    TempDir dir;
    const std::string card = dir / "card.bin";
    const Bytes original = ToBytes(PatternCard());
    WriteFileBytes(card, original);
    Program tqsim({"--card", card, "--read-only", "--no-control", "--baud", "0"}, dir / "stderr");
    const std::string path = tqsim.ReadLine();
    ASSERT_FALSE(path.empty());
    PtyHost host(path);
    ASSERT_TRUE(host.ok());
    // Sector 3, then 64 data bytes of 0x77. Its first block is 3 * 4 = 12, the one read back
    // below.
    Bytes chunk = {3};
    chunk.resize(65, 0x77);
    EXPECT_EQ(Exchange(host, Request(0xF2, chunk), 5), Response(0xF2, 0xF0));
    EXPECT_EQ(Exchange(host, Request(0xE3, {12}), 21), Response(0xE3, 0xF0, Bytes(16, 0x77)));
    tqsim.Signal(SIGINT);
    EXPECT_EQ(tqsim.Wait(), 0) << ReadText(dir / "stderr");
    EXPECT_EQ(ReadFileBytes(card), original);
}

TEST(TqsimProgram, CommandLineSetsStationStatusAndFaults) {
    TempDir dir;
    Program tqsim({"--no-card", "--station", "2", "--not-ready", "0xF4", "--fault", "E0:noise=1",
                   "--trace", "--no-control", "--baud", "0"},
                  dir / "stderr");
    const std::string path = tqsim.ReadLine();
    ASSERT_FALSE(path.empty());
    PtyHost host(path);
    ASSERT_TRUE(host.ok());
    // Station 1 is not answered: only station 2's (noisy) answer arrives.
    host.Send(Request(0xE0, {}, 1));
    // The noise byte 55 comes before the frame, which makes six bytes instead of five. The
    // checksum is E0 ^ F0 = 10 for any station, since the station is not part of it. The fault is
    // tied to E0, so the E3 answer below has no noise.
    EXPECT_EQ(Exchange(host, Request(0xE0, {}, 2), 6), (Bytes{0x55, 0xAA, 0x02, 0xE0, 0xF0, 0x10}));
    EXPECT_EQ(Exchange(host, Request(0xE3, {1}, 2), 21), Response(0xE3, 0xF4, Bytes(16, 0), 2));
    tqsim.Signal(SIGHUP);
    EXPECT_EQ(tqsim.Wait(), 0);
    // Read after the exit, when the trace on stderr is complete.
    const std::string trace = ReadText(dir / "stderr");
    EXPECT_NE(trace.find("E3 read block 1: F4 not ready (no card)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("not ours, no answer"), std::string::npos) << trace;
}

// Exit status 2 stands for a command line that is refused as such, 1 for arguments that parse but
// name a file or link path that cannot be used. Each row checks a piece of the message too, so a
// refusal for the wrong reason fails.
TEST(TqsimProgram, RefusesBadArgumentsAndFiles) {
    TempDir dir;
    WriteFileBytes(dir / "short.bin", Bytes(1000, 0));
    WriteFileBytes(dir / "plain", Bytes(3, 0));
    WriteFileBytes(dir / "card.bin", Bytes(1024, 0));
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* message;
    } cases[] = {
        {{"--bogus"}, 2, "unknown option '--bogus'"},
        {{"--fault", "E3:late"}, 2, "needs a value"},
        {{"--fault"}, 2, "--fault needs a value"},
        {{"--baud", "fast"}, 2, "not a number"},
        {{"--station", "256"}, 2, "0 to 255"},
        {{"--read-only"}, 2, "needs --card"},
        {{"--trace=yes"}, 2, "takes no value"},
        {{"--trace=true"}, 2, "--trace takes no value"},
        // The first mistake is the one reported; a value is the next
        // argument whatever it looks like, "--opt=" an empty one.
        {{"--bogus", "--station", "256"}, 2, "unknown option '--bogus'"},
        {{"--station", "-1"}, 2, "--station: '-1' is not a number"},
        {{"--fault="}, 2, "fault '': empty item"},
        {{"--"}, 2, "unknown option '--'"},
        {{"-hx"}, 2, "unknown option '-hx'"},
        {{"--card", "--no-card"}, 1, "'--no-card'"},
        {{"--card", dir / "short.bin"}, 1, "1024"},
        {{"--card", dir / "card.bin", "--link", dir / "plain"}, 1, "not a symlink"},
        // Serial 0 means "no card image" to the library: never an editable card.
        {{"--new-card", "0", "--range", "0-0", "--out", dir / "zero.bin"}, 2, "serial 0 is what"},
        {{"--new-card", "0x0", "--range", "0-9", "--out", dir / "zero.bin"}, 2, "never be edited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Program tqsim(c.args, dir / "stderr");
        EXPECT_EQ(tqsim.Wait(), c.exit);
        const std::string err = ReadText(dir / "stderr");
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // The refused runs must leave no trace: the file in the link's place is unchanged and no card
    // file was created.
    EXPECT_EQ(ReadFileBytes(dir / "plain"), Bytes(3, 0));
    EXPECT_NE(access((dir / "zero.bin").c_str(), F_OK), 0) << "no card file made";
}

TEST(TqsimProgram, HelpExplainsLinuxAndWineUse) {
    TempDir dir;
    Program tqsim({"--help"}, dir / "stderr");
    // Read to the end before waiting for the exit, so a help text larger than the pipe can't leave
    // the program stuck in a write.
    const std::string help = tqsim.ReadAll();
    EXPECT_EQ(tqsim.Wait(), 0);
    for (const char* needle :
         {"TQCARD_COM5=/dev/pts/", "--link \"$WINEPREFIX/dosdevices/com5\"", "--fault FAULT",
          "remove-after=N", "--ready-file", "insert [FILE]"}) {
        EXPECT_NE(help.find(needle), std::string::npos) << needle;
    }
}

}  // namespace
}  // namespace tq::sim::testing
