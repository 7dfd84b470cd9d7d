// Exclusive use of a port, and what an open leaves on the device, seen by
// host processes (tqhost natively, tqhost.exe on the DLL under Wine):
//  - a failed open leaves the device as it found it;
//  - a host killed while it holds the port leaves nothing that keeps the
//    next host out;
//  - a second host is refused while the first holds the port and admitted
//    once it has gone;
//  - a device the user may not open gives status 1 and leaves nothing.
// Run as root and, in CI, as an ordinary user: root passes permission and
// TIOCEXCL checks that an ordinary user does not. The device checks use a
// bare pty that this test holds (nothing tidies up behind a host there);
// the admitted open uses the simulator, which answers.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_runner.h"
#include "tqsim/simulator.h"

namespace tq::testing {
namespace {

const std::string kPortConflict = "B6CBBFDAB3E5CDBBA3A1";     // status 1
const std::string kReaderError = "B6C1BFA8C6F7B3F6B4EDA3A1";  // status 2
// A pty with no reader behind it, held open by the test as a device stays
// open on a real machine (another program, a getty, the simulator).
class BarePty {
  public:
    BarePty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0) {
            return;
        }
        path_ = name;
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~BarePty() {
        if (slave_ >= 0) {
            close(slave_);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    BarePty(const BarePty&) = delete;
    BarePty& operator=(const BarePty&) = delete;

    bool ok() const { return slave_ >= 0; }
    const std::string& path() const { return path_; }
    bool Exclusive() const {
        int exclusive = 0;
        return ioctl(slave_, TIOCGEXCL, &exclusive) != 0 || exclusive != 0;
    }
    termios Settings() const {
        termios tio{};
        tcgetattr(slave_, &tio);
        return tio;
    }
    // Whether an open by this process (the same user as the hosts) succeeds.
    bool OpensForUs() const {
        const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        close(fd);
        return true;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// A host process started in the background; its output is read line by line.
class Host {
  public:
    explicit Host(const std::string& command) : command_(command) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        const std::string line = "exec " + command;  // before the fork: no allocation after it
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Host() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The next line the host prints ("" at its end, or when none came within
    // kLineSeconds: the test fails then, naming the host's command).
    std::string Line() {
        constexpr int kLineSeconds = 120;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLineSeconds);
        std::size_t end;
        while (out_ >= 0 && (end = pending_.find('\n')) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
                ADD_FAILURE() << "no line within " << kLineSeconds << " s from: " << command_;
                return "";
            }
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                std::string rest;
                rest.swap(pending_);
                return rest;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
        if (out_ < 0) {
            return "";
        }
        const std::string line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        return line;
    }
    void Kill() { kill(pid_, SIGKILL); }
    int Wait() {
        int status = 0;
        while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    std::string command_;
    int out_ = -1;
    std::string pending_;
};

class ExclusiveOpenTest : public ::testing::TestWithParam<bool> {
  protected:
    bool windows() const { return GetParam(); }
    ComClaim claim_;  // a port of its own in the shared Wine prefix
    unsigned short port = claim_.number();

    void SetUp() override {
        if (windows() && WindowsBuild() == nullptr) {
            GTEST_SKIP() << "TQ_WINDOWS_BUILD does not name a mingw32 build tree";
        }
        if (windows()) {
            PrepareWinePrefix(TQ_WINE_RUNNER);
        }
    }
    void TearDown() override {
        if (windows()) {
            unlink(ComLink().c_str());
        }
    }

    std::string ComLink() const { return WinePrefix() + "/dosdevices/com" + std::to_string(port); }

    // Points COM<port> at the device for the hosts.
    void Attach(const std::string& device) {
        device_ = device;
        if (windows()) {
            unlink(ComLink().c_str());
            ASSERT_EQ(symlink(device.c_str(), ComLink().c_str()), 0) << ComLink();
        }
    }

    std::string Command(const std::vector<std::string>& steps) const {
        std::string command;
        if (windows()) {
            command = std::string(TQ_WINE_RUNNER) + " " + WindowsBuild() + "/tests/host/tqhost.exe";
        } else {
            command = "env TQCARD_COM" + std::to_string(port) + "=" + ShellQuote(device_) +
                      " " TQHOST_NATIVE;
        }
        for (const std::string& step : steps) {
            command += " " + ShellQuote(step);
        }
        return command;
    }

    // One host run to its end; its lines.
    std::vector<HostLine> Run(const std::vector<std::string>& steps) {
        std::vector<HostLine> lines;
        int status = 0;
        EXPECT_TRUE(RunHostCommand(Command(steps) + " 2>/dev/null", &lines, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Command(steps);
        EXPECT_EQ(lines.size(), steps.size());
        lines.resize(steps.size());
        return lines;
    }

    std::vector<std::string> Open(unsigned int baud = 115200) const {
        return {"open " + std::to_string(port) + " " + std::to_string(baud)};
    }

    // A host that opens the port and keeps it; returns once its open is done.
    std::unique_ptr<Host> Holder(std::string* openLine) {
        auto host = std::make_unique<Host>(Command({Open()[0], "sleep 60000"}));
        *openLine = host->Line();
        return host;
    }

    // A host's open on a pty without a reader: the port opened (status 2,
    // the reader is silent) or was refused (status 1).
    void ExpectPortOpens(const char* when) {
        const auto lines = Run(Open());
        EXPECT_EQ(lines[0].rc, -1) << when;
        EXPECT_EQ(lines[0].msg, kReaderError) << when << ": the port was refused";
    }

    std::string device_;
};

TEST_P(ExclusiveOpenTest, FailedOpenLeavesTheDeviceAsFound) {
    if (windows()) {
        GTEST_SKIP() << "Wine takes every line setting, so no open fails after the device opened";
    }
    BarePty pty;
    ASSERT_TRUE(pty.ok());
    Attach(pty.path());
    const termios before = pty.Settings();
    // Baud rate 0 is refused by the line set-up, after the device was opened.
    const auto failed = Run(Open(0));
    EXPECT_EQ(failed[0].rc, -1);
    EXPECT_EQ(failed[0].msg, kPortConflict);
    EXPECT_FALSE(pty.Exclusive()) << "the failed open left the terminal exclusive";
    EXPECT_TRUE(SameSettings(pty.Settings(), before)) << "the failed open changed the line";
    EXPECT_TRUE(pty.OpensForUs());
    ExpectPortOpens("after a failed open");
}

TEST_P(ExclusiveOpenTest, HostKilledHoldingThePortLeavesNothingBehind) {
    BarePty pty;
    ASSERT_TRUE(pty.ok());
    Attach(pty.path());
    std::string openLine;
    auto holder = Holder(&openLine);
    ASSERT_NE(openLine.find("msg=" + kReaderError), std::string::npos) << openLine;
    holder->Kill();
    holder->Wait();
    EXPECT_FALSE(pty.Exclusive()) << "the killed host left the terminal exclusive";
    EXPECT_TRUE(pty.OpensForUs());
    ExpectPortOpens("after the holder was killed");
}

TEST_P(ExclusiveOpenTest, SecondHostRefusedWhileTheFirstHoldsThePort) {
    sim::Options options;
    options.baud = 115200;
    sim::Simulator simulator(options);
    std::string error;
    ASSERT_TRUE(simulator.Start(&error)) << error;
    Attach(simulator.SlavePath());
    std::string openLine;
    auto holder = Holder(&openLine);
    ASSERT_NE(openLine.find("open rc=1 "), std::string::npos) << openLine;
    const auto refused = Run(Open());
    EXPECT_EQ(refused[0].rc, -1);
    EXPECT_EQ(refused[0].msg, kPortConflict);
    holder->Kill();
    holder->Wait();
    const auto admitted = Run(Open());
    EXPECT_EQ(admitted[0].rc, 1) << "the port stayed taken after its holder ended";
    simulator.Stop();
}

TEST_P(ExclusiveOpenTest, DeviceTheUserMayNotOpen) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root opens any device; this case runs as an ordinary user";
    }
    BarePty pty;
    ASSERT_TRUE(pty.ok());
    Attach(pty.path());
    const termios before = pty.Settings();
    ASSERT_EQ(chmod(pty.path().c_str(), 0), 0);
    const auto refused = Run(Open());
    ASSERT_EQ(chmod(pty.path().c_str(), 0600), 0);
    EXPECT_EQ(refused[0].rc, -1);
    EXPECT_EQ(refused[0].msg, kPortConflict);
    EXPECT_FALSE(pty.Exclusive());
    EXPECT_TRUE(SameSettings(pty.Settings(), before));
    ExpectPortOpens("once the user may open it");
}

INSTANTIATE_TEST_SUITE_P(Hosts, ExclusiveOpenTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Windows" : "Linux";
                         });

}  // namespace
}  // namespace tq::testing
