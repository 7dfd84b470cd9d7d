/*
 * Runs a serial link of the tool's own by setting the link layer's global port and reader, and
 * closes port and trace afterwards. The library's context has to be closed first and the port
 * opened next; the probe and the raw transfers act on one global reader object and belong between
 * opening and closing.
 */
#include "link_access.h"

#include <tqcardreader.h>

#include "link/serial_port.h"
#include "link/trace.h"

namespace tq::tool::link {

bool LibraryHoldsContext() {
    char message[4];
    return TQGetMessage(message, sizeof message) >= 0;  // -1: no context
}

bool RunOnOwnLink(const ConnectionOptions& connection, OwnLinkOptions options,
                  const std::function<void()>& work) {
    // Must come first, because OpenOwnLink refuses while the library holds a context.
    TQClose();
    if (!OpenOwnLink(connection, options)) {
        return false;
    }
    work();
    CloseOwnLink(connection, options);
    return true;
}

bool OpenOwnLink(const ConnectionOptions& connection, OwnLinkOptions options) {
    if (LibraryHoldsContext()) {
        return false;  // the library's link may hold a port: never both at once
    }
    const unsigned port = connection.port;
    const unsigned baud = connection.baud;
    if (options.trace) {
        tq::trace::Open(static_cast<std::uint16_t>(port), baud);
    }
    // Stored from zero, while the trace and ClosePort get the number as given: COM3 becomes 2
    // here.
    tq::CurrentPort = static_cast<std::uint16_t>(port - 1);
    // Null until the first connect, then the reader object for good; a test
    // or fuzz link bound in its place stays bound.
    if (tq::BoundReader == nullptr) {
        tq::BoundReader = &tq::ReaderObject;
    }
    if (!tq::OpenPort(baud)) {
        // The trace was opened before the port, so a failed open has to close it again.
        if (options.trace) {
            tq::trace::Close();
        }
        return false;
    }
    return true;
}

void CloseOwnLink(const ConnectionOptions& connection, OwnLinkOptions options) {
    tq::ClosePort(static_cast<std::uint16_t>(connection.port));
    if (options.trace) {
        tq::trace::Close();
    }
}

ReaderResult ProbeStationOne() {
    tq::ReaderObject.Station = 1;
    return tq::ReaderObject.ProbeReader();
}

std::uint8_t LastAnswerStation() {
    return tq::ReaderObject.ResponseFrame[1];
}

std::uint32_t WriteRaw(const std::uint8_t* data, std::uint16_t length) {
    return tq::ReaderObject.WritePort(data, length);
}

std::uint32_t ReadRaw(std::uint8_t* buffer, std::uint16_t length) {
    return tq::ReaderObject.ReadPort(buffer, length);
}

std::uint32_t BytesWaiting() {
    return tq::ReaderObject.BytesQueued();
}

void Pause(std::uint32_t milliseconds) {
    tq::SleepMs(milliseconds);
}

}  // namespace tq::tool::link
