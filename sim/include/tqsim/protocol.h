#pragma once
// The module's side of the serial frame protocol: command bytes, how long
// each request and answer is, and how a request is recognised in a byte
// stream that may hold noise, damaged frames and frames for other stations.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tq::sim {

inline constexpr std::uint8_t kFrameStart = 0xAA;

// Status bytes this module sends. Only 0xF0 has a meaning fixed by the host;
// the others are the module's own choice.
inline constexpr std::uint8_t kStatusOk = 0xF0;
inline constexpr std::uint8_t kStatusFailed = 0xF1;  // the card refused: block 0, bad number
inline constexpr std::uint8_t kStatusNoCard = 0xF3;  // default "not ready": no card on the reader

inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kBlockCount = 64;
inline constexpr std::size_t kCardSize = kBlockSize * kBlockCount;
inline constexpr std::size_t kSectorCount = 16;
// Longest text a read-serial request may carry (a request frame is at most 100 bytes).
inline constexpr std::size_t kMaxTextRequest = 96;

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
inline constexpr std::uint8_t ReadCard = 0xED;
inline constexpr std::uint8_t WriteChunk = 0xF2;
}  // namespace command

bool IsKnownCommand(std::uint8_t command);

// Commands that need a card on the reader; the others are answered without one.
bool NeedsCard(std::uint8_t command);

// Whole answer length, header and XOR byte included; 0 for an unknown command.
std::size_t ResponseLength(std::uint8_t command);

// Short English name for traces ("read block"), or "unknown".
const char* CommandName(std::uint8_t command);

// XOR of all bytes.
std::uint8_t XorOf(std::span<const std::uint8_t> bytes);

enum class ScanResult {
    kNeedMore,   // the bytes so far could still become a request frame
    kFrame,      // a complete request frame of `length` bytes with a closing XOR
    kNotAFrame,  // no request frame starts at the first byte
};

struct Scan {
    ScanResult result = ScanResult::kNeedMore;
    std::size_t length = 0;
};

// Looks for a request frame at the start of `bytes`: 0xAA, station, a known
// command, its request data and an XOR of command and data. Requests carry
// no length byte, so the length comes from the command (and, for a chunk
// write, from its sector byte); a read-serial request carries a
// zero-terminated text and ends at the first byte that closes its XOR.
Scan ScanRequest(std::span<const std::uint8_t> bytes);

}  // namespace tq::sim
