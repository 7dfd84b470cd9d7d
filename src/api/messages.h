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

}  // namespace tq
