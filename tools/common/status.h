#pragma once
// The library's status after an export, in the tools' words: its code and
// message, English glosses of the library's Chinese texts, and why the
// reader could not be opened on a port.

#include <string>

namespace tq::tool {

struct ConnectionOptions {
    unsigned port = 1;
    unsigned baud = 115200;
    std::string device;   // the device path the port was given as, if it was
    bool chosen = false;  // false: COM1 by default, neither --port nor TQCARD_PORT
};

// COM `port` at `baud`, everything else of the connection at its default.
ConnectionOptions PortAt(unsigned port, unsigned baud);

// "COM5", or the device path the port was given as.
std::string PortLabel(const ConnectionOptions& options);

// The library's status after the last export, message in UTF-8.
struct LibStatus {
    int code = 0;
    std::string message;
};

LibStatus QueryStatus();
// "status 3: 无效卡！ (invalid card)"
std::string Describe(const LibStatus& status);
// Why TQOpen failed, in one line: the device tried and the reason found by
// trying it, then the library's status.
std::string OpenFailure(const ConnectionOptions& options, const LibStatus& status);

// English words for a status message or a record text of the library, or "".
std::string Gloss(const std::string& utf8);

}  // namespace tq::tool
