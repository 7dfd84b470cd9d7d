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

// The mingw32 build tree that the Windows legs run from (TQ_WINDOWS_BUILD),
// or null when the suite runs without one.
const char* WindowsBuild();

// Points the programs a test starts at the shared prefix (TQ_WINEPREFIX) and
// makes it ready through `wineRunner` (the prefix on first use, its server).
void PrepareWinePrefix(const char* wineRunner);

// How long a host command may take to finish its output.
inline constexpr int kHostCommandSeconds = 300;

// Runs a shell command and parses every line it prints. False when the
// command could not be started, or had not ended its output within
// kHostCommandSeconds (it is killed then, and stderr names it); *status
// receives its wait status.
bool RunHostCommand(const std::string& command, std::vector<HostLine>* lines, int* status);

// A COM number of the shared Wine prefix that this process holds alone while
// the claim lives: test processes run side by side, each linking its own
// device as dosdevices/com<N>, and the library claims COM<N> by name across
// the prefix. Numbers 10-229; the bridge tests keep 230-255 for themselves.
class ComClaim {
  public:
    ComClaim();
    ~ComClaim();
    ComClaim(const ComClaim&) = delete;
    ComClaim& operator=(const ComClaim&) = delete;
    unsigned short number() const { return number_; }

  private:
    int fd_ = -1;
    unsigned short number_ = 0;
};

}  // namespace tq::testing
