/*
 * Puts the library's status into readable lines. QueryStatus takes a snapshot of the code and
 * message, and Describe and OpenFailure work from that copy. Take the snapshot straight after the
 * export it concerns, since it reflects the latest one.
 */
#include "status.h"

#include <tqcardreader.h>

#include "port_check.h"

namespace tq::tool {
namespace {

struct GlossEntry {
    const char* text;
    const char* gloss;
};

// The library's status messages and record texts with English words for
// readers who do not read Chinese.
constexpr GlossEntry kGlosses[] = {
    {"操作成功！", "operation succeeded"},
    {"端口冲突！", "port conflict: the port cannot be opened"},
    {"读卡器出错！", "reader error: no answer or a bad frame"},
    {"无效卡！", "invalid card"},
    {"卡未准备好！", "card not ready: no card, or the transfer failed"},
    {"没有数据！", "no data: no card image loaded, or one without data"},
    {"卡数据错误！", "card data error"},
    {"缓冲区太小！", "buffer too small"},
    {"数据为空！", "data is empty"},
    {"数据太大！", "data too large"},
    {"未知错误！", "unknown error"},
    {"卡数据错误", "card data error"},
    {"卡已挂失", "card reported lost"},
    {"无效卡", "invalid card: no person data on this type"},
    {"卡上数据已损坏", "the data on the card is damaged"},
    {"卡数据无法识别", "the card data is not recognised"},
    {"TQ卡数据长度错误", "the data area could not be read"},
};

}  // namespace

// The match is exact, down to the full-width exclamation mark: 无效卡！ and 无效卡 are separate entries
// with different glosses. Describe drops the parentheses when the result is empty.
std::string Gloss(const std::string& utf8) {
    for (const GlossEntry& entry : kGlosses) {
        if (utf8 == entry.text) {
            return entry.gloss;
        }
    }
    return "";
}

LibStatus QueryStatus() {
    // Zero-filled, so the message is empty if the call writes nothing.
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

// The chosen flag stays false here; unless the caller sets it, OpenFailure may add its hint about
// the default port.
ConnectionOptions PortAt(unsigned port, unsigned baud) {
    ConnectionOptions options;
    options.port = port;
    options.baud = baud;
    return options;
}

std::string PortLabel(const ConnectionOptions& options) {
    return options.device.empty() ? "COM" + std::to_string(options.port) : options.device;
}

std::string OpenFailure(const ConnectionOptions& options, const LibStatus& status) {
    const std::string device = DeviceForPort(options.port);
    std::string where = PortLabel(options);
    // The device is added only when it says more than the label: COM5 on /dev/ttyS4 reads "COM5
    // (/dev/ttyS4)", while a path equal to its device appears once.
    if (where != device) {
        where += " (" + device + ")";
    }
    std::string text =
        "cannot open the reader on " + where + " at " + std::to_string(options.baud) + " baud: ";
    // Only these two codes get a diagnosis made by trying the port; for others the library's
    // status follows the colon directly.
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

}  // namespace tq::tool
