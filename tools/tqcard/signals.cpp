/*
 * Holds back SIGINT and SIGTERM while a HoldSignals lives and remembers that one came, so that the
 * command can finish before StopForHeldSignal reports it. On Windows a console handler notes the
 * event at once; elsewhere the signals are blocked and stay pending until the destructor collects
 * them.
 */
#include "signals.h"

#include <atomic>
#include <csignal>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "output.h"

namespace tq::tool {
namespace {

// Nothing here sets it back to 0, so a held signal stays on record after the guard is gone.
std::atomic<int> gHeld{0};

#ifdef _WIN32
std::atomic<bool> gHolding{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (!gHolding.load() || (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)) {
        return FALSE;  // the default: the process ends
    }
    gHeld.store(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
    return TRUE;
}
#else
sigset_t HeldSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// There is one saved mask, so guards must not overlap: an inner one would save the blocked set,
// and the outer would then restore that.
sigset_t gPrevious;
#endif

}  // namespace

HoldSignals::HoldSignals() {
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    gHolding.store(true);
#else
    const sigset_t set = HeldSet();
    sigprocmask(SIG_BLOCK, &set, &gPrevious);
#endif
}

HoldSignals::~HoldSignals() {
#ifdef _WIN32
    gHolding.store(false);
#else
    // Take a held signal off the queue, so that unblocking does not end the
    // process before the command has said what it wrote.
    const sigset_t set = HeldSet();
    // A zero timeout makes sigtimedwait poll: it returns -1 once nothing is pending, which ends
    // the loop. The first signal taken is the one kept.
    const timespec now{};
    for (int signal = 0; (signal = sigtimedwait(&set, nullptr, &now)) > 0;) {
        if (gHeld.load() == 0) {
            gHeld.store(signal);
        }
    }
    sigprocmask(SIG_SETMASK, &gPrevious, nullptr);
#endif
}

int HeldSignal() {
    return gHeld.load();
}

const char* SignalName(int signal) {
    return signal == SIGINT ? "SIGINT (Ctrl-C)" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

bool StopForHeldSignal() {
    const int signal = HeldSignal();
    if (signal == 0) {
        return false;
    }
    PrintLine(stderr, std::string("tqcard: ") + SignalName(signal) +
                          " came during a card transfer, which was let finish (its outcome is "
                          "above); stopping");
    return true;
}

}  // namespace tq::tool
