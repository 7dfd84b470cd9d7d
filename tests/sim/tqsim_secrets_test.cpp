// What tqsim keeps to itself: private card files, files a planted symlink
// cannot redirect, and a trace that does not show keys or the password.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "pty_host.h"

namespace tq::sim::testing {
namespace {

std::string ReadText(const std::string& path) {
    const Bytes bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

template <typename Check>
bool Eventually(Check check) {
    for (int i = 0; i < 400; ++i) {
        if (check()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return check();
}

// tqsim started by fork, held before exec until Go(), so that a test knows
// its pid (and what it will name after it) before the program runs.
class HeldTqsim {
  public:
    HeldTqsim(std::vector<std::string> args, const std::string& stdoutPath,
              const std::string& stderrPath, mode_t mask = 022) {
        if (pipe(go_) != 0) {
            return;
        }
        args.insert(args.begin(), TQSIM_EXE);
        // Made before the fork: the child only makes system calls until it execs.
        std::vector<char*> raw;
        for (std::string& a : args) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(go_[1]);
            char byte = 0;
            if (read(go_[0], &byte, 1) != 1) {
                _exit(126);
            }
            umask(mask);
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execv(raw[0], raw.data());
            _exit(127);
        }
        close(go_[0]);
    }
    ~HeldTqsim() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            Go();
            waitpid(pid_, nullptr, 0);
        }
        close(go_[1]);
    }
    pid_t pid() const { return pid_; }
    void Go() {
        if (!started_) {
            started_ = write(go_[1], "g", 1) == 1;
        }
    }
    void Signal(int signo) { kill(pid_, signo); }
    // Exit status; -1 (and the program killed) if it runs on for 5 s.
    int Wait() {
        for (int i = 0; i < 1000 && status_ < 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return status_;
    }

  private:
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
    int status_ = -1;
    bool started_ = false;
};

// The pty path once tqsim has printed it.
std::string PtyPath(const std::string& stdoutPath) {
    std::string path;
    Eventually([&] {
        const std::string text = ReadText(stdoutPath);
        const std::size_t newline = text.find('\n');
        path = newline == std::string::npos ? "" : text.substr(0, newline);
        return !path.empty();
    });
    return path;
}

TEST(TqsimFiles, NewCardsArePrivateWhateverTheUmask) {
    TempDir dir;
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const std::string out = dir / ("card" + std::to_string(mask) + ".bin");
        HeldTqsim tqsim({"--new-card", "7", "--range", "1-9", "--out", out}, dir / "stdout",
                        dir / "stderr", mask);
        tqsim.Go();
        ASSERT_EQ(tqsim.Wait(), 0) << ReadText(dir / "stderr");
        EXPECT_EQ(ModeOf(out), 0600u);
    }
    // The text forms by extension: an .eml card reads back as the raw one.
    HeldTqsim eml({"--new-card", "7", "--range", "1-9", "--out", dir / "card.eml"}, dir / "stdout",
                  dir / "stderr");
    eml.Go();
    ASSERT_EQ(eml.Wait(), 0) << ReadText(dir / "stderr");
    CardBytes fromEml{};
    CardBytes fromRaw{};
    std::string error;
    ASSERT_TRUE(LoadCardFile(dir / "card.eml", &fromEml, &error)) << error;
    ASSERT_TRUE(LoadCardFile(dir / "card18.bin", &fromRaw, &error)) << error;
    EXPECT_EQ(fromEml, fromRaw);
    EXPECT_EQ(ReadText(dir / "card.eml").size(), 64u * 33u);
}

TEST(TqsimFiles, APlantedReadyFileTemporaryIsNotFollowed) {
    TempDir dir;
    const std::string victim = dir / "victim.txt";
    WriteFileBytes(victim, Bytes{'k', 'e', 'e', 'p'});
    const std::string ready = dir / "ready";
    HeldTqsim tqsim({"--no-card", "--no-control", "--ready-file", ready}, dir / "stdout",
                    dir / "stderr");
    ASSERT_GT(tqsim.pid(), 0);
    // The name a temporary beside the ready file would have had with a pid suffix.
    ASSERT_EQ(symlink(victim.c_str(), (ready + ".tmp-" + std::to_string(tqsim.pid())).c_str()), 0);
    tqsim.Go();
    const std::string path = PtyPath(dir / "stdout");
    ASSERT_FALSE(path.empty()) << ReadText(dir / "stderr");
    EXPECT_TRUE(Eventually([&] { return ReadText(ready) == path + "\n"; }));
    tqsim.Signal(SIGTERM);
    EXPECT_EQ(tqsim.Wait(), 0) << ReadText(dir / "stderr");
    EXPECT_EQ(ReadText(victim), "keep");
}

TEST(TqsimFiles, ACardFileSwappedForASymlinkIsNotWrittenThrough) {
    TempDir dir;
    const std::string card = dir / "card.bin";
    const std::string victim = dir / "victim.txt";
    WriteFileBytes(card, ToBytes(PatternCard()));
    WriteFileBytes(victim, Bytes{'k', 'e', 'e', 'p'});
    HeldTqsim tqsim({"--card", card, "--no-control", "--baud", "0"}, dir / "stdout",
                    dir / "stderr");
    tqsim.Go();
    const std::string path = PtyPath(dir / "stdout");
    ASSERT_FALSE(path.empty()) << ReadText(dir / "stderr");

    ASSERT_EQ(unlink(card.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), card.c_str()), 0);
    PtyHost host(path);
    ASSERT_TRUE(host.ok());
    Bytes write(17, 0xAB);  // block 1
    write[0] = 1;
    host.Send(Request(0xE4, write));
    EXPECT_EQ(host.Read(5, 2000ms), Response(0xE4, 0xF0));
    EXPECT_TRUE(Eventually([&] {
        return ReadText(dir / "stderr").find("symbolic link") != std::string::npos;
    })) << ReadText(dir / "stderr");
    tqsim.Signal(SIGTERM);
    EXPECT_EQ(tqsim.Wait(), 1) << "the card could not be written back";
    EXPECT_EQ(ReadText(victim), "keep");

    // A symlink given as the card file is refused at the start, unless the
    // card is only read.
    WriteFileBytes(dir / "real.bin", ToBytes(PatternCard()));
    ASSERT_EQ(symlink("real.bin", (dir / "link.bin").c_str()), 0);
    HeldTqsim linked({"--card", dir / "link.bin", "--no-control"}, dir / "stdout", dir / "stderr");
    linked.Go();
    EXPECT_EQ(linked.Wait(), 1);
    EXPECT_NE(ReadText(dir / "stderr").find("symbolic link"), std::string::npos)
        << ReadText(dir / "stderr");
    HeldTqsim readOnly({"--card", dir / "link.bin", "--read-only", "--no-control"}, dir / "stdout",
                       dir / "stderr");
    readOnly.Go();
    EXPECT_FALSE(PtyPath(dir / "stdout").empty()) << ReadText(dir / "stderr");
    readOnly.Signal(SIGTERM);
    EXPECT_EQ(readOnly.Wait(), 0);
}

// A trace that has seen a whole-card read, a trailer read and writes.
std::string TraceOf(bool secrets) {
    std::FILE* trace = std::tmpfile();
    Options options;
    options.baud = 0;
    options.turnaround = 0ms;
    options.trace = true;
    options.traceSecrets = secrets;
    options.traceOut = trace;
    Simulator sim(options);
    CardBytes card = PatternCard();
    const Bytes password = {'P', 'W', 'x', 'y', 'z', '!'};
    std::copy(password.begin(), password.end(), card.begin() + 16 * 23 + 10);
    sim.InsertCard(card);
    std::string error;
    EXPECT_TRUE(sim.Start(&error)) << error;
    PtyHost host(sim.SlavePath());
    host.Send(Request(0xE3, {23}));
    host.Read(21, 2000ms);
    host.Send(Request(0xED));
    host.Read(1029, 3000ms);
    Bytes write = {27, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFF, 0x07, 0x80, 0x69};
    for (const std::uint8_t byte : password) {
        write.push_back(byte);
    }
    host.Send(Request(0xE4, write));
    host.Read(5, 2000ms);
    sim.Stop();
    std::rewind(trace);
    std::string text;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, trace)) {
        text.append(buffer, n);
    }
    std::fclose(trace);
    return text;
}

TEST(TqsimTrace, HidesTrailerKeysAndThePasswordUnlessAsked) {
    const std::string hidden = TraceOf(false);
    EXPECT_NE(hidden.find("E3 read block 23"), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find("50 57 78 79 7A 21"), std::string::npos) << hidden;  // "PWxyz!"
    EXPECT_EQ(hidden.find("A0 A1 A2 A3 A4 A5"), std::string::npos) << hidden;  // key A written
    // The block-23 answer: status, key A, access bytes and letter, key B, and
    // its XOR, which would give away the XOR of the hidden bytes.
    EXPECT_NE(hidden.find("F0 ** ** ** ** ** ** 3C 43 4A 51 ** ** ** ** ** ** **\n"),
              std::string::npos)
        << hidden;
    // Sixteen trailers of the whole-card read, and the two written trailers,
    // with the check bytes of the three frames that carry them.
    std::size_t masks = 0;
    for (std::size_t at = 0; (at = hidden.find("**", at)) != std::string::npos; at += 2) {
        ++masks;
    }
    EXPECT_EQ(masks, 12u * (1 + 16 + 1) + 3);

    const std::string shown = TraceOf(true);
    EXPECT_NE(shown.find("50 57 78 79 7A 21"), std::string::npos) << shown;
    EXPECT_NE(shown.find("A0 A1 A2 A3 A4 A5"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("**"), std::string::npos) << shown;
}

}  // namespace
}  // namespace tq::sim::testing
