#include "host_runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace tq::testing {

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string WinePrefix() {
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
    setenv("TQ_WINEPREFIX", WinePrefix().c_str(), 1);
    std::vector<HostLine> none;
    int status = 0;
    RunHostCommand(
        std::string(wineRunner) + " " + WindowsBuild() + "/tests/host/tqhost.exe 2>/dev/null",
        &none, &status);
}

bool RunHostCommand(const std::string& command, std::vector<HostLine>* lines, int* status) {
    lines->clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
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
    *status = pclose(pipe);
    return true;
}

}  // namespace tq::testing
