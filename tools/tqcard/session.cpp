#include "session.h"

#include <cstring>

#include <tqcardreader.h>

#include "terminal.h"

namespace tq::tool {

LibStatus QueryStatus() {
    char buffer[256] = {};
    LibStatus status;
    status.code = TQGetMessageUtf8(buffer, sizeof buffer);
    status.message = buffer;
    return status;
}

std::string Describe(const LibStatus& status) {
    std::string text = "status " + std::to_string(status.code) + ": " + status.message;
    const std::string gloss = Gloss(status.message);
    if (!gloss.empty()) {
        text += " (" + gloss + ")";
    }
    return text;
}

Session::~Session() {
    Close();
}

short Session::Open() {
    ProgressLine progress("opening the reader on COM" + std::to_string(options_.port) +
                          " (three beeps)");
    const short result = TQOpen(static_cast<unsigned short>(options_.port), options_.baud);
    hasContext_ = true;
    connected_ = result == 1;
    pendingEdits = false;
    return result;
}

void Session::Close() {
    if (hasContext_) {
        TQClose();
    }
    hasContext_ = false;
    connected_ = false;
    pendingEdits = false;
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
    return out.Fail("cannot open the reader on COM" + std::to_string(options_.port) + " at " +
                    std::to_string(options_.baud) + " baud: " + Describe(status));
}

}  // namespace tq::tool
