#include "session.h"

#include <cstring>

#include <tqcardreader.h>

#include "terminal.h"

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
    {"没有数据！", "no data: no card image loaded"},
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

LibStatus QueryStatus() {
    char buffer[256] = {};
    LibStatus status;
    status.code = TQGetMessageUtf8(buffer, sizeof buffer);
    status.message = buffer;
    return status;
}

std::string Gloss(const std::string& utf8) {
    for (const GlossEntry& entry : kGlosses) {
        if (utf8 == entry.text) {
            return entry.gloss;
        }
    }
    return "";
}

std::string Describe(const LibStatus& status) {
    std::string text = "status " + std::to_string(status.code) + ": " + status.message;
    const std::string gloss = Gloss(status.message);
    if (!gloss.empty()) {
        text += " (" + gloss + ")";
    }
    return text;
}

Session::~Session() { Close(); }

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
