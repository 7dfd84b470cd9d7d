#pragma once
// The least time the reader protocol allows for an exchange and for each
// export, computed from the protocol alone: the request and response
// lengths, the fixed sleeps and poll pauses, the 50 ms of silence that ends
// every read, the reader's turnaround and the wire time of every byte
// (10 bits a byte) in both directions. Nothing here is measured.
//
// Time runs from the start of the request's write. The library polls right
// after the write and then once per poll pause while nothing is waiting, so
// the first poll that sees input comes at the first multiple of the pause at
// or after the response's first byte; its read then returns 50 ms after the
// later of that poll and the response's last byte.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tq::bench {

inline constexpr double kEndOfFrameSilenceMs = 50.0;
inline constexpr double kPollPauseMs = 20.0;           // normal frames, block retries
inline constexpr double kWholeCardPollPauseMs = 50.0;  // whole-card frames, chunk acks
inline constexpr double kChunkPauseMs = 100.0;         // after each chunk's request
inline constexpr double kBeepPauseMs = 300.0;          // after each beep

inline double WireMs(double bytes, std::uint32_t baud) {
    return bytes * 10.0 * 1000.0 / baud;
}

// One kind of exchange an export makes, `times` times in a row.
struct Exchange {
    const char* what;
    int requestBytes;     // whole request frame
    int responseBytes;    // whole response frame
    double pollPauseMs;   // sleep between polls while nothing is waiting
    double waitBeforeMs;  // sleep between the write and the first poll
    double pauseAfterMs;  // sleep after the response
    int times = 1;
};

inline double ExchangeFloorMs(const Exchange& e, std::uint32_t baud, double turnaroundMs) {
    const double request = WireMs(e.requestBytes, baud);
    const double firstByte = request + turnaroundMs + WireMs(1, baud);
    const double lastByte = request + turnaroundMs + WireMs(e.responseBytes, baud);
    const double late = std::max(0.0, firstByte - e.waitBeforeMs);
    const double firstPoll = e.waitBeforeMs + std::ceil(late / e.pollPauseMs) * e.pollPauseMs;
    return std::max(firstPoll, lastByte) + kEndOfFrameSilenceMs + e.pauseAfterMs;
}

inline double FloorMs(const std::vector<Exchange>& exchanges, std::uint32_t baud,
                      double turnaroundMs) {
    double total = 0;
    for (const Exchange& e : exchanges) {
        total += e.times * ExchangeFloorMs(e, baud, turnaroundMs);
    }
    return total;
}

// The frames of the command set: request and response lengths in bytes.
namespace exchanges {
inline const Exchange kProbe{"probe E0", 4, 5, kPollPauseMs, 0, 0};
inline const Exchange kBeep{"beep E5", 5, 5, kPollPauseMs, 0, kBeepPauseMs};
inline const Exchange kReadSerial{"serial E7", 4, 9, kPollPauseMs, 0, 0};
inline const Exchange kReadBlock{"block read E3", 5, 21, kPollPauseMs, 0, 0};
inline const Exchange kWriteBlock{"block write E4", 21, 5, kPollPauseMs, 0, 0};
inline const Exchange kWholeCardRead{"card read ED", 4, 1029, kWholeCardPollPauseMs, 0, 0};
// Sector 0 carries blocks 1-3 (49 request bytes), sectors 1-15 all four blocks (65).
inline const Exchange kChunk0{"chunk F2 (sector 0)", 53, 5, kWholeCardPollPauseMs,
                              kChunkPauseMs,         0};
inline const Exchange kChunk{"chunk F2", 69, 5, kWholeCardPollPauseMs, kChunkPauseMs, 0, 15};

inline Exchange Times(Exchange e, int times) {
    e.times = times;
    return e;
}

// What each export sends when everything succeeds.
inline std::vector<Exchange> Open() {
    return {kProbe, Times(kBeep, 3)};
}
inline std::vector<Exchange> Beep(int count) {
    return {Times(kBeep, count)};
}
inline std::vector<Exchange> WholeCardRead() {
    return {kWholeCardRead};
}
// The serial and the two header blocks, then the card in 16 chunks.
inline std::vector<Exchange> WriteCard() {
    return {kReadSerial, Times(kReadBlock, 2), kChunk0, kChunk};
}
inline std::vector<Exchange> ReadSerial() {
    return {kReadSerial};
}
inline std::vector<Exchange> ReadBlocks(int count) {
    return {Times(kReadBlock, count)};
}
inline std::vector<Exchange> WriteBlocks(int count) {
    return {Times(kWriteBlock, count)};
}
}  // namespace exchanges

inline std::string Describe(const std::vector<Exchange>& list) {
    std::string text;
    for (const Exchange& e : list) {
        if (!text.empty()) {
            text += " + ";
        }
        if (e.times > 1) {
            text += std::to_string(e.times) + "× ";
        }
        text += e.what;
    }
    return text;
}

}  // namespace tq::bench
