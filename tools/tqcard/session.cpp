/*
 * Keeps one library context per session: Connect opens it on first need, Open replaces it, and
 * Close or the destructor ends it, the edit and image flags being reset with each change.
 */
#include "session.h"

#include <cstring>

#include <tqcardreader.h>

#include "port_check.h"
#include "terminal.h"

namespace tq::tool {

Session::~Session() {
    Close();
}

short Session::Open() {
    ProgressLine progress("opening the reader on " + PortLabel(options_) + " (three beeps)");
    const short result = TQOpen(static_cast<unsigned short>(options_.port), options_.baud);
    // Set even when TQOpen fails, so that Close still calls TQClose; connected_ stays false, and
    // the next Connect tries again.
    hasContext_ = true;
    connected_ = result == 1;
    pendingEdits = false;
    imageMayBeHeld = false;
    return result;
}

void Session::Close() {
    if (hasContext_) {
        TQClose();
    }
    hasContext_ = false;
    connected_ = false;
    pendingEdits = false;
    imageMayBeHeld = false;
}

int Session::Connect(Output& out) {
    if (connected_) {
        return -1;
    }
    if (Open() == 1) {
        return -1;
    }
    const LibStatus status = QueryStatus();
    out.Status(status.code, status.message);
    return out.Fail(OpenFailure(options_, status));
}

}  // namespace tq::tool
