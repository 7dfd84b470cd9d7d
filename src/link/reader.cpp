/*
 * Talks to the card reader in single exchanges: a request frame goes out, a fixed-length answer
 * frame comes back and is checked before its data reaches the caller. The command methods pass a
 * table row to Send, and from there Transact checks the port, SendFrame writes and ReceiveFrame
 * collects. One buffer carries the request in and the answer out; it must hold kFrameBufferSize
 * bytes, since it is cleared whole between the two. The last request and answer frames stay in the
 * object, where the next exchange overwrites them.
 */
#include "link/reader.h"

#include <cstring>

#include "link/trace.h"

namespace tq {

CRW_TK5Pro ReaderObject;
CRW_TK5Pro* BoundReader = nullptr;

namespace {

constexpr int kWriteAttempts = 3;
constexpr int kReceivePolls = 3;
constexpr std::uint32_t kPollPauseMs = 20;

// The row a reader method sends, checked at compile time to fit one exchange.
consteval ReaderCommand MethodRow(std::uint8_t byte) {
    // A throw reached in a consteval function stops the build, so a row that is missing or too
    // long never becomes a run-time error.
    const ReaderCommand& row = CommandRow(byte);
    if (!FitsOneExchange(row)) {
        throw "the command does not fit one frame exchange";
    }
    return row;
}

constexpr ReaderCommand kProbe = MethodRow(command::Probe);
constexpr ReaderCommand kAuthenticate = MethodRow(command::Authenticate);
constexpr ReaderCommand kE2 = MethodRow(command::E2);
constexpr ReaderCommand kReadBlock = MethodRow(command::ReadBlock);
constexpr ReaderCommand kWriteBlock = MethodRow(command::WriteBlock);
constexpr ReaderCommand kBeep = MethodRow(command::Beep);
constexpr ReaderCommand kE6 = MethodRow(command::E6);
constexpr ReaderCommand kReadSerial = MethodRow(command::ReadSerial);
constexpr ReaderCommand kE8 = MethodRow(command::E8);
constexpr ReaderCommand kE9 = MethodRow(command::E9);
constexpr ReaderCommand kEA = MethodRow(command::EA);
// The key type goes in front of the caller's bytes.
static_assert(kAuthenticate.requestBytes == 8);

// Trailing zeros count as unused space: the length ends at the last non-zero byte, and an all-zero
// frame gives 0. out must hold kFrameBufferSize bytes.
std::uint16_t LengthUpToLastNonZero(const std::uint8_t* frame, std::uint8_t* out) {
    std::memset(out, 0, kFrameBufferSize);
    std::uint16_t length = kFrameBufferSize;
    while (length > 0 && frame[length - 1] == 0) {
        --length;
    }
    std::memcpy(out, frame, length);
    return length;
}

// Prepends the Mifare key-type code; the caller sends the first 8 bytes.
void PrependKeyType(std::uint8_t* buffer, std::uint8_t keyType) {
    // The ranges overlap, hence memmove. The buffer's last byte drops out. Each call shifts again,
    // so the caller must refill the buffer before every authentication.
    std::memmove(buffer + 1, buffer, kFrameBufferSize - 1);
    buffer[0] = keyType;
}

// 0 when the response frame checks out, else the frame error.
ReaderResult CheckResponse(const std::uint8_t* frame, std::uint8_t station,
                           std::uint8_t commandByte, std::uint16_t responseLength) {
    if (responseLength == 0) {
        return reader_result::WriteFailed;
    }
    // Frames are fixed-length; a length past the buffer cannot be checked.
    const std::uint16_t length =
        responseLength > kFrameBufferSize ? kFrameBufferSize : responseLength;
    return CheckFrame(frame, length, commandByte, station);
}

}  // namespace

// Returns 0 for a well-formed frame, whatever its status byte says. The order of the tests picks
// the error: the echo comes after the XOR, so WrongEcho means an intact frame that answers another
// command. At least 3 bytes must be readable.
ReaderResult CheckFrame(const std::uint8_t* frame, std::uint32_t length, std::uint8_t commandByte,
                        int station) {
    if (frame[0] != kFrameStart) {
        return reader_result::NoFrameStart;
    }
    if (station != kAnyStation && frame[1] != station) {
        return reader_result::WrongStation;
    }
    // The sum takes in the check byte itself, so an intact frame gives 0; start and station stay
    // outside it. A beep answer with status 0 gives E5 ^ 00 ^ E5 = 0.
    if (XorOf(frame, 2, length) != 0) {
        return reader_result::BadXor;
    }
    if (frame[2] != commandByte) {
        return reader_result::WrongEcho;
    }
    return 0;
}

// Each poll either reads or sleeps, so a silent reader costs kReceivePolls pauses, 3 x 20 ms for a
// command exchange. The result may be less than wanted; the caller has to judge that.
std::uint32_t CollectResponse(CCommunication& link, std::uint8_t* buffer, std::uint32_t capacity,
                              std::uint32_t wanted, std::uint32_t pauseMs) {
    std::uint32_t received = 0;
    for (int poll = 0; poll < kReceivePolls; ++poll) {
        if (link.BytesQueued() > 0) {
            // The cast needs a capacity of at most 65535.
            const auto room = static_cast<std::uint16_t>(capacity - received);
            std::uint32_t got = link.ReadPort(buffer + received, room);
            if (got > room) {
                // Without this cap, received could pass capacity and the next room would wrap
                // round to a large number.
                got = room;  // a link never reports more than it was asked for
            }
            received += got;
            if (received >= wanted) {
                break;
            }
        } else {
            SleepMs(pauseMs);
        }
    }
    return received;
}

// Out of line so that the fuzz build can leave its per-byte loop out of the
// coverage it traces (fuzz/coverage-ignore.txt names it); once per frame.
[[gnu::noinline]] std::uint8_t XorOf(const std::uint8_t* bytes, std::uint32_t from,
                                     std::uint32_t to) {
    // The range excludes to; an empty range gives 0.
    std::uint8_t check = 0;
    for (std::uint32_t i = from; i < to; ++i) {
        check ^= bytes[i];
    }
    return check;
}

ReaderResult CRW_TK5::ProbeReader() {
    // A cleared buffer means no data bytes, so the frame is just start, station, E0 and the check
    // byte E0.
    std::uint8_t buffer[kFrameBufferSize] = {};
    return Send(kProbe, buffer);
}

ReaderResult CRW_TK5::AuthKeyA(std::uint8_t* buffer) {
    PrependKeyType(buffer, 0x60);
    return Send(kAuthenticate, buffer);
}

ReaderResult CRW_TK5::AuthKeyB(std::uint8_t* buffer) {
    PrependKeyType(buffer, 0x61);
    return Send(kAuthenticate, buffer);
}

ReaderResult CRW_TK5::CmdE2(std::uint8_t* buffer) {
    return Send(kE2, buffer);
}

// The buffer brings the block number in its first byte and takes the block's 16 bytes back from
// the same place.
ReaderResult CRW_TK5::ReadBlock(std::uint8_t* buffer) {
    return Send(kReadBlock, buffer);
}

ReaderResult CRW_TK5::WriteBlock(std::uint8_t* buffer) {
    return Send(kWriteBlock, buffer);
}

ReaderResult CRW_TK5::BeepOnce(std::uint8_t* buffer) {
    return Send(kBeep, buffer);
}

ReaderResult CRW_TK5::CmdE6() {
    std::uint8_t buffer[kFrameBufferSize] = {};
    return Send(kE6, buffer);
}

ReaderResult CRW_TK5::ReadSerial(std::uint8_t* buffer) {
    // The row has 0 request bytes, so any text at the start of the buffer would be sent along; the
    // caller clears it first.
    return Send(kReadSerial, buffer);
}

ReaderResult CRW_TK5::CmdE8(std::uint8_t* buffer) {
    return Send(kE8, buffer);
}

ReaderResult CRW_TK5::CmdE9(std::uint8_t* buffer) {
    return Send(kE9, buffer);
}

ReaderResult CRW_TK5::CmdEA(std::uint8_t* buffer) {
    return Send(kEA, buffer);
}

ReaderResult CRW_TK5::Send(const ReaderCommand& row, std::uint8_t* buffer) {
    // Transact takes the answer length before the request length. Both have the same type, so the
    // compiler would not notice a swap.
    return Transact(row.byte, buffer, row.answerBytes, row.requestBytes);
}

std::uint16_t CRW_TK5::GetLastRequest(std::uint8_t* out) {
    return LengthUpToLastNonZero(RequestFrame, out);
}

std::uint16_t CRW_TK5::GetLastResponse(std::uint8_t* out) {
    return LengthUpToLastNonZero(ResponseFrame, out);
}

// Returns the station now in use, or -1 for 256 and above, which leaves the old one in place.
std::int16_t CRW_TK5::SetStation(std::uint16_t station) {
    if (station >= 256) {
        return -1;
    }
    Station = static_cast<std::uint8_t>(station);
    return static_cast<std::int16_t>(station);
}

ReaderResult CRW_TK5::Transact(std::uint8_t commandByte, std::uint8_t* buffer,
                               std::uint16_t responseLength, std::uint16_t requestLength) {
    // Tested before the frame is built, so without a port the caller's buffer is not cleared.
    if (CurrentPortHandle() == kNoPort) {
        return reader_result::NoLink;
    }
    return Exchange(commandByte, buffer, responseLength, requestLength);
}

ReaderResult CRW_TK5::Exchange(std::uint8_t commandByte, std::uint8_t* buffer,
                               std::uint16_t responseLength, std::uint16_t requestLength) {
    if (!SendFrame(commandByte, buffer, requestLength)) {
        return reader_result::WriteFailed;
    }
    return ReceiveFrame(commandByte, buffer, responseLength);
}

bool CRW_TK5::SendFrame(std::uint8_t commandByte, std::uint8_t* buffer,
                        std::uint16_t requestLength) {
    // The frame holds at most 96 data bytes; longer requests are cut there
    // rather than written past the frame.
    constexpr std::uint16_t kMaxRequest = kFrameBufferSize - 4;
    std::memset(RequestFrame, 0, sizeof RequestFrame);
    RequestFrame[0] = kFrameStart;
    RequestFrame[1] = Station;
    RequestFrame[2] = commandByte;
    std::uint16_t n = requestLength;
    if (n == 0) {
        while (n < kMaxRequest && buffer[n] != 0) {
            ++n;
        }
    }
    if (n > kMaxRequest) {
        n = kMaxRequest;
    }
    // The check byte covers the command and the data. Reading block 5 gives E3 ^ 05 = E6, stored
    // at index 4 of a 5-byte frame.
    std::uint8_t check = commandByte;
    for (std::uint16_t i = 0; i < n; ++i) {
        RequestFrame[3 + i] = buffer[i];
        check ^= buffer[i];
    }
    RequestFrame[3 + n] = check;
    // The request is already copied, so the buffer can be emptied for the answer. After a failed
    // write or a rejected answer the caller finds zeros.
    std::memset(buffer, 0, kFrameBufferSize);

    const std::uint16_t frameLength = static_cast<std::uint16_t>(n + 4);
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        // A partial write counts as a failure, and the next attempt sends the whole frame again
        // from its start byte.
        if (WritePort(RequestFrame, frameLength) == frameLength) {
            if (trace::Active()) {
                trace::Request(RequestFrame, frameLength, attempt + 1, true);
            }
            return true;
        }
    }
    if (trace::Active()) {
        trace::Request(RequestFrame, frameLength, kWriteAttempts, false);
    }
    return false;
}

ReaderResult CRW_TK5::ReceiveFrame(std::uint8_t commandByte, std::uint8_t* buffer,
                                   std::uint16_t responseLength) {
    // Bytes missing from a short answer then read as zero, not as remains of the previous frame.
    // The received count goes only to the trace.
    std::memset(ResponseFrame, 0, sizeof ResponseFrame);
    const std::uint32_t received =
        CollectResponse(*this, ResponseFrame, kFrameBufferSize, responseLength, kPollPauseMs);
    const ReaderResult check = CheckResponse(ResponseFrame, Station, commandByte, responseLength);
    if (trace::Active()) {
        trace::Response(commandByte, ResponseFrame, received, responseLength, check, RequestFrame);
    }
    if (check != 0) {
        return check;
    }
    const std::uint16_t length =
        responseLength > kFrameBufferSize ? kFrameBufferSize : responseLength;
    if (length >= 5) {
        // Data starts after start, station, echo and status, and the XOR byte is left out: 21
        // answer bytes give 16, 9 give 4, and 5 give none.
        std::memcpy(buffer, ResponseFrame + 4, length - 5u);
    }
    // The reader's own status shares the return value with the link errors above. The data has
    // been copied even when it is not 0.
    return ResponseFrame[3];
}

}  // namespace tq
