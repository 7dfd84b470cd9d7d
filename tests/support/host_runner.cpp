#include "host_runner.h"

#include <stdlib.h>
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
