#pragma once
// Running tqhost (natively, or as tqhost.exe under Wine) and reading back its
// one line per call:  <command> rc=<result> [out=<hex>] msg=<hex> ms=<elapsed>

#include <string>
#include <vector>

namespace tq::testing {

struct HostLine {
    std::string name;
    int rc = -999;
    std::string out;
    std::string msg;
    double ms = 0;
};

// Quotes a word for /bin/sh.
std::string ShellQuote(const std::string& text);

// The Wine prefix the host programs share: TQ_WINEPREFIX, else the default
// of tests/wine/wine-run.sh.
std::string WinePrefix();

// Runs a shell command and parses every line it prints. False when the
// command could not be started; *status receives pclose's status.
bool RunHostCommand(const std::string& command, std::vector<HostLine>* lines, int* status);

}  // namespace tq::testing
