// The watcher behind the event stream, on the worker: opening the reader
// (and saying once why it would not open), and polling it for cards.

#include <tqcardreader.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "api.h"
#include "status.h"

namespace tq::bridge {
namespace {

// A line of the bridge's log with the local time: a reader that comes and
// goes is looked for later by when it happened.
void LogWithTime(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    local = *std::localtime(&now);  // the worker alone logs: no other caller to race
#else
    localtime_r(&now, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "tqbridge: %s %s\n", stamp, text.c_str());
    std::fflush(stderr);
}

}  // namespace

void Api::OpenReader() {
    lastOpenTry_ = std::chrono::steady_clock::now();
    const short opened = TQOpen(static_cast<unsigned short>(settings_.port), settings_.baud);
    image_ = Image{};  // a new context holds no card image
    contextOpen_ = opened == 1;
    events_.ObserveReader(contextOpen_, !contextOpen_);
    if (contextOpen_) {
        if (!openProblem_.empty()) {
            LogWithTime("reader back on " + settings_.portLabel);
        }
        openProblem_.clear();
        return;
    }
    // Said once per cause, not at every retry: missing, permission, in use
    // by which process, or silent, found as tqcard finds it.
    tool::ConnectionOptions where;
    where.port = settings_.port;
    where.baud = settings_.baud;
    where.chosen = true;
    if (settings_.portLabel.find('/') != std::string::npos) {
        where.device = settings_.portLabel;
    }
    const std::string problem = tool::OpenFailure(where, tool::QueryStatus());
    if (problem != openProblem_ && openedOnce_) {
        LogWithTime(problem + " (retrying every 2 s)");
    }
    openProblem_ = problem;
    openedOnce_ = true;
}

void Api::Poll() {
    if (closedByUser_) {
        return;
    }
    if (!contextOpen_) {
        if (std::chrono::steady_clock::now() - lastOpenTry_ >= std::chrono::seconds(2)) {
            OpenReader();
        }
        return;
    }
    char number[TQ_CARD_NUMBER_SIZE] = {};
    if (TQReadCardNo(number) == 0) {
        events_.ObserveReader(true, false);
        events_.ObserveCard(true, std::string(number, strnlen(number, sizeof number)));
        return;
    }
    // No card number: a reader that still answers says the card is not
    // ready; one that does not answer leaves a link or reader error.
    unsigned char type = 0;
    const short status = TQReadCardType(&type);
    if (status == TQ_STATUS_PORT_CONFLICT || status == TQ_STATUS_READER_ERROR) {
        events_.ObserveReader(true, true);
        LogWithTime("reader lost on " + settings_.portLabel + ": it stopped answering");
        openProblem_ = "lost";  // the next open that works is the reader's return
        // Try a fresh context at the next polls: the device may be back.
        contextOpen_ = false;
        lastOpenTry_ = std::chrono::steady_clock::now();
        return;
    }
    events_.ObserveReader(true, false);
    events_.ObserveCard(false, "");
}

}  // namespace tq::bridge
