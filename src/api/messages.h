#pragma once
// The status messages: GBK bytes as the host receives them, with a UTF-8 twin.

#include <cstdint>

namespace tq {

enum class Message : std::uint8_t {
    Ok,
    PortConflict,
    ReaderError,
    InvalidCard,
    CardNotReady,
    NoData,
    CardDataError,
    BufferTooSmall,
    DataEmpty,
    DataTooLarge,
    UnknownError,
};

struct MessageEntry {
    std::int16_t code;
    const char* gbk;
    const char* utf8;
};

const MessageEntry& MessageFor(Message message);

// The UTF-8 form of a GBK status message, or nullptr when the text is not
// one of the table's messages.
const char* Utf8ForGbk(const char* gbk);

// Texts written into the records handed to the host (GBK).
namespace record_text {
inline constexpr char CardDataError[] = "\xBF\xA8\xCA\xFD\xBE\xDD\xB4\xED\xCE\xF3";  // 卡数据错误
inline constexpr char CardLost[] = "\xBF\xA8\xD2\xD1\xB9\xD2\xCA\xA7";               // 卡已挂失
inline constexpr char InvalidCard[] = "\xCE\xDE\xD0\xA7\xBF\xA8";                    // 无效卡
inline constexpr char DataDamaged[] =
    "\xBF\xA8\xC9\xCF\xCA\xFD\xBE\xDD\xD2\xD1\xCB\xF0\xBB\xB5";  // 卡上数据已损坏
inline constexpr char DataUnrecognised[] =
    "\xBF\xA8\xCA\xFD\xBE\xDD\xCE\xDE\xB7\xA8\xCA\xB6\xB1\xF0";  // 卡数据无法识别
inline constexpr char DataLengthError[] =
    "TQ\xBF\xA8\xCA\xFD\xBE\xDD\xB3\xA4\xB6\xC8\xB4\xED\xCE\xF3";  // TQ卡数据长度错误
}  // namespace record_text

}  // namespace tq
