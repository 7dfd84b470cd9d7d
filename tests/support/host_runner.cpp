/*
 * Runs shell commands for tests and turns their printed lines into HostLine records, under a
 * deadline on the output. It also settles which Wine prefix the programs share and hands out COM
 * numbers in it. The prefix path names the lock files too, so processes must agree on the prefix
 * for their claims to exclude each other.
 */
#include "host_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>

namespace tq::testing {

// Single quotes keep the shell from expanding anything inside; an embedded quote closes the
// string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string WinePrefix() {
    // An empty TQ_WINEPREFIX counts as unset.
    if (const char* own = std::getenv("TQ_WINEPREFIX"); own != nullptr && own[0] != '\0') {
        return own;
    }
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp") + "/tqcardreader-wine-" +
           std::to_string(getuid());
}

ComClaim::ComClaim() {
    constexpr int kFirst = 10;
    constexpr int kCount = 220;
    // Starting at a number taken from the pid spreads parallel processes out. Pid 1000 gives start
    // 120, so it tries COM130 first, goes up to 229, then wraps to 10.
    const int start = static_cast<int>(getpid() % kCount);
    for (int i = 0; i < kCount; ++i) {
        const int number = kFirst + (start + i) % kCount;
        const std::string lock = WinePrefix() + ".com" + std::to_string(number) + ".lock";
        // Close-on-exec: a host or simulator started by the test must not keep
        // the number taken after the test has ended.
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            continue;
        }
        // The lock lasts as long as the descriptor stays open, so the kernel drops it even if the
        // test crashes. The file itself stays behind and means nothing without a lock on it.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            number_ = static_cast<unsigned short>(number);
            return;
        }
        close(fd);
    }
    // Every number taken: fall back to one of our own, as before claims.
    number_ = static_cast<unsigned short>(kFirst + start);
}

ComClaim::~ComClaim() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

const char* WindowsBuild() {
    return std::getenv("TQ_WINDOWS_BUILD");
}

void PrepareWinePrefix(const char* wineRunner) {
    // Set before the runner starts, so that it and all later children inherit the same prefix.
    setenv("TQ_WINEPREFIX", WinePrefix().c_str(), 1);
    std::vector<HostLine> none;
    int status = 0;
    if (!RunHostCommand(std::string(wineRunner), &none, &status) || status != 0) {
        std::fprintf(stderr, "the Wine prefix %s is not ready (%s, status %d)\n",
                     WinePrefix().c_str(), wineRunner, status);
    }
}

namespace {

// Everything `command` prints on stdout until it ends, or until the
// deadline; false then, after killing its process group.
bool ReadCommandOutput(const std::string& command, std::string* output, int* status) {
    int fds[2];
    // Close-on-exec keeps the shell from inheriting stray pipe ends; the dup2 copy on its stdout
    // does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);  // the whole pipeline ends together at the deadline
        dup2(fds[1], STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Without this the parent's own write end would keep the pipe open and the read below would
    // never see the end of output.
    close(fds[1]);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kHostCommandSeconds);
    bool ended = false;
    for (;;) {
        // Worked out afresh on each pass, so a command that keeps printing cannot extend the
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            ended = true;
            break;
        }
        output->append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (!ended) {
        std::fprintf(stderr, "[host runner] no end of output within %d s from: %s\n",
                     kHostCommandSeconds, command.c_str());
        // The negative pid reaches the whole group the child made with setpgid, so programs
        // started by the shell die with it.
        kill(-pid, SIGKILL);
    }
    waitpid(pid, status, 0);
    return ended;
}

}  // namespace

// True means only that the output ended; a failed command shows in *status, which callers must
// check. A line "open rc=0 ms=1.5" gives name "open", rc 0 and ms 1.5, with out and msg empty. A
// line without rc keeps -999, and unknown keys are skipped.
bool RunHostCommand(const std::string& command, std::vector<HostLine>* lines, int* status) {
    lines->clear();
    std::string output;
    if (!ReadCommandOutput(command, &output, status)) {
        return false;
    }
    std::istringstream text(output);
    std::string buffer;
    while (std::getline(text, buffer)) {
        std::istringstream words(buffer);
        HostLine line;
        words >> line.name;
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            const std::string key = word.substr(0, eq);
            const std::string value = word.substr(eq + 1);
            if (key == "rc") {
                line.rc = std::stoi(value);
            } else if (key == "out") {
                line.out = value;
            } else if (key == "msg") {
                line.msg = value;
            } else if (key == "ms") {
                line.ms = std::stod(value);
            }
        }
        lines->push_back(line);
    }
    return true;
}

}  // namespace tq::testing
