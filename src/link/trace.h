#pragma once
// The opt-in wire trace: when TQCARD_TRACE names a file (or "-" for standard
// error) at TQOpen, one line per frame sent and received and per result goes
// there. Data bytes that may carry a secret or card content (keys, blocks,
// the whole card, chunks, commands of unknown purpose) are written as their
// length only.
//
// Off by default. Every hook is guarded by Active(), a single load and
// compare, so the I/O paths cost nothing more while no trace is open.

#include <cstdint>
#include <cstdio>

namespace tq::trace {

// Where the lines go; null while no trace is open.
extern std::FILE* Sink;

inline bool Active() {
    return Sink != nullptr;
}

// Reads TQCARD_TRACE (the process environment, also on Windows) and opens the
// trace for a session on `port` at `baud`, appending to the file; without the
// variable any trace still open is closed. Time stamps count from here. On
// POSIX a new file is created 0600; a symlink, a file that is not regular,
// another user's file or one that group or others can write is refused with
// a line on stderr, and the session runs without a trace.
void Open(std::uint16_t port, std::uint32_t baud);
// Writes the closing line and closes the file.
void Close();

// A request frame built by SendFrame: `frame` holds `length` bytes;
// `attempts` writes were made and `written` tells whether one went out whole.
void Request(const std::uint8_t* frame, std::uint16_t length, int attempts, bool written);
// What came back for `command`: `received` bytes of the `expected`, and the
// result of the check (a status byte, or a frame error 1..5). `request` is
// the request frame it answers (for the block number of a block read).
void Response(std::uint8_t command, const std::uint8_t* frame, std::uint32_t received,
              std::uint32_t expected, std::int16_t result, const std::uint8_t* request);
// A retried transfer's failed attempt `attempt` (1-based) of `of`.
void Retry(std::uint8_t command, int attempt, int of, std::int16_t result);
// A reader result folded into a status code (fromResult), or a status set
// directly. Written after a frame went out, or for a status other than 0.
void Status(std::int16_t code, bool fromResult, std::int16_t result);

// The words of a command byte: "probe", "read block", ... ("?" if unknown).
const char* CommandName(std::uint8_t command);

}  // namespace tq::trace
