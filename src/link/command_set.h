#pragma once
// The reader module's command set, one row per command: its byte, the data
// bytes of its request, the length of its answer frame and its name in the
// trace. The reader methods, the whole-card transfers and the trace all take
// their numbers from here.

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace tq {

namespace command {
inline constexpr std::uint8_t Probe = 0xE0;
inline constexpr std::uint8_t Authenticate = 0xE1;
inline constexpr std::uint8_t E2 = 0xE2;
inline constexpr std::uint8_t ReadBlock = 0xE3;
inline constexpr std::uint8_t WriteBlock = 0xE4;
inline constexpr std::uint8_t Beep = 0xE5;
inline constexpr std::uint8_t E6 = 0xE6;
inline constexpr std::uint8_t ReadSerial = 0xE7;
inline constexpr std::uint8_t E8 = 0xE8;
inline constexpr std::uint8_t E9 = 0xE9;
inline constexpr std::uint8_t EA = 0xEA;
inline constexpr std::uint8_t ReadWholeCard = 0xED;
inline constexpr std::uint8_t WriteChunk = 0xF2;
}  // namespace command

struct ReaderCommand {
    std::uint8_t byte;
    // Data bytes of the request. 0: the zero-terminated text at the start of
    // the buffer (empty for a cleared one). A chunk's is its largest, sector 0
    // sends 16 bytes less (block 0 stays out).
    std::uint16_t requestBytes;
    // The whole answer frame: start, station, echo, status, data, XOR.
    std::uint16_t answerBytes;
    const char* traceName;
};

// An answer frame holds 5 bytes around its data.
inline constexpr std::uint16_t kAnswerFrameOverhead = 5;

inline constexpr ReaderCommand kReaderCommands[] = {
    {command::Probe, 0, 5, "probe"},
    {command::Authenticate, 8, 5, "authenticate"},  // key type, then 7 bytes
    {command::E2, 17, 5, "command E2"},
    {command::ReadBlock, 1, 21, "read block"},    // block number; answer: its 16 bytes
    {command::WriteBlock, 17, 5, "write block"},  // block number, then 16 bytes
    {command::Beep, 1, 5, "beep"},
    {command::E6, 0, 5, "command E6"},
    {command::ReadSerial, 0, 9, "read serial"},  // answer: the serial, 4 bytes
    {command::E8, 5, 5, "command E8"},
    {command::E9, 6, 5, "command E9"},
    {command::EA, 6, 5, "command EA"},
    {command::ReadWholeCard, 0, 1029, "read card"},  // answer: the 1024 card bytes
    {command::WriteChunk, 65, 5, "write chunk"},     // sector number, then its 64 bytes
};

// Where a command byte's row stands in kReaderCommands; the table's size for a
// byte without one. An index, not a pointer: GCC's undefined-behaviour checks
// refuse a pointer compared in a constant expression.
constexpr std::size_t ReaderCommandIndex(std::uint8_t byte) {
    std::size_t i = 0;
    while (i < std::size(kReaderCommands) && kReaderCommands[i].byte != byte) {
        ++i;
    }
    return i;
}

// The row of a command byte, or null for a byte without one.
constexpr const ReaderCommand* FindReaderCommand(std::uint8_t byte) {
    const std::size_t i = ReaderCommandIndex(byte);
    return i < std::size(kReaderCommands) ? &kReaderCommands[i] : nullptr;
}

// The row of a command byte, at compile time: a byte without one does not build.
consteval const ReaderCommand& CommandRow(std::uint8_t byte) {
    const std::size_t i = ReaderCommandIndex(byte);
    if (i == std::size(kReaderCommands)) {
        throw "no such reader command";
    }
    return kReaderCommands[i];
}

// The trace name of a command byte, "?" for a byte without a row.
constexpr const char* CommandTraceName(std::uint8_t byte) {
    const std::size_t i = ReaderCommandIndex(byte);
    return i < std::size(kReaderCommands) ? kReaderCommands[i].traceName : "?";
}

}  // namespace tq
