#include "session.h"

#include <cstring>

#include <tqcardreader.h>

#include "port_check.h"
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

std::string PortLabel(const ConnectionOptions& options) {
    return options.device.empty() ? "COM" + std::to_string(options.port) : options.device;
}

std::string OpenFailure(const ConnectionOptions& options, const LibStatus& status) {
    const std::string device = DeviceForPort(options.port);
    std::string where = PortLabel(options);
    if (where != device) {
        where += " (" + device + ")";
    }
    std::string text =
        "cannot open the reader on " + where + " at " + std::to_string(options.baud) + " baud: ";
    if (status.code == 1 || status.code == 2) {
        text += DiagnoseOpenFailure(options.port, options.baud, status.code);
        if (!options.chosen) {
            text +=
                " (COM1 is the default: give --port or set TQCARD_PORT; tqcard ports lists them)";
        }
        if (status.message.empty()) {
            return text;  // the tool's own link: no library status
        }
        text += "; ";
    }
    return text + Describe(status);
}

Session::~Session() {
    Close();
}

short Session::Open() {
    ProgressLine progress("opening the reader on " + PortLabel(options_) + " (three beeps)");
    const short result = TQOpen(static_cast<unsigned short>(options_.port), options_.baud);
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
