#pragma once
// The reader module's frame protocol and its commands (their numbers in
// link/command_set.h), the one static reader object, and the pointer
// through which the library reaches it.

#include <cstdint>

#include "link/command_set.h"
#include "link/serial_port.h"

namespace tq {

// Result of one reader exchange: the response's status byte (240 success),
// a frame error 1..5, or -3 when there is no link. The whole-card transfers
// add 245 and 246.
using ReaderResult = std::int16_t;

namespace reader_result {
inline constexpr ReaderResult NoLink = -3;
inline constexpr ReaderResult WriteFailed = 1;  // also: response length 0
inline constexpr ReaderResult NoFrameStart = 2;
inline constexpr ReaderResult WrongStation = 3;
inline constexpr ReaderResult WrongEcho = 4;
inline constexpr ReaderResult BadXor = 5;
inline constexpr ReaderResult Success = 240;
inline constexpr ReaderResult TransferNotSent = 245;
inline constexpr ReaderResult TransferFailed = 246;
}  // namespace reader_result

inline constexpr int kFrameBufferSize = 100;

// Whether one frame exchange carries a command: its request beside the 4
// framing bytes and its whole answer fit the frames. The whole-card read does
// not; the transfers receive it on their own.
constexpr bool FitsOneExchange(const ReaderCommand& row) {
    return row.requestBytes + 4 <= kFrameBufferSize && row.answerBytes <= kFrameBufferSize;
}

inline constexpr std::uint8_t kFrameStart = 0xAA;

// Frame machinery and commands of the module. Every operation is virtual so
// that a derived link (tests, fuzzing) can stand in for any part of it.
class CRW_TK5 : public CHW_Comm {
  public:
    std::uint8_t Station = 1;
    std::uint8_t RequestFrame[kFrameBufferSize] = {};
    std::uint8_t ResponseFrame[kFrameBufferSize] = {};

    // Each command takes a 100-byte buffer carrying its request data in and
    // its response data (followed by zeros) out.
    virtual ReaderResult ProbeReader();
    virtual ReaderResult AuthKeyA(std::uint8_t* buffer);
    virtual ReaderResult AuthKeyB(std::uint8_t* buffer);
    virtual ReaderResult CmdE2(std::uint8_t* buffer);
    virtual ReaderResult ReadBlock(std::uint8_t* buffer);
    virtual ReaderResult WriteBlock(std::uint8_t* buffer);
    virtual ReaderResult BeepOnce(std::uint8_t* buffer);
    virtual ReaderResult CmdE6();
    virtual ReaderResult ReadSerial(std::uint8_t* buffer);
    virtual ReaderResult CmdE8(std::uint8_t* buffer);
    virtual ReaderResult CmdE9(std::uint8_t* buffer);
    virtual ReaderResult CmdEA(std::uint8_t* buffer);
    // One exchange of a row of the command set, with the row's request and
    // answer sizes: what each command above sends, and a way in for any row
    // that FitsOneExchange. Not virtual: it is Transact with the row's sizes.
    ReaderResult Send(const ReaderCommand& row, std::uint8_t* buffer);
    // Copy of the last request/response frame up to its last non-zero byte.
    virtual std::uint16_t GetLastRequest(std::uint8_t* out);
    virtual std::uint16_t GetLastResponse(std::uint8_t* out);
    virtual std::int16_t SetStation(std::uint16_t station);
    // -3 without touching the port when the entry at CurrentPort is empty.
    virtual ReaderResult Transact(std::uint8_t command, std::uint8_t* buffer,
                                  std::uint16_t responseLength, std::uint16_t requestLength);
    virtual ReaderResult Exchange(std::uint8_t command, std::uint8_t* buffer,
                                  std::uint16_t responseLength, std::uint16_t requestLength);
    // Builds the frame (request length 0: the zero-terminated text at the
    // start of buffer), clears the buffer's 100 bytes and writes the frame,
    // up to three times.
    virtual bool SendFrame(std::uint8_t command, std::uint8_t* buffer, std::uint16_t requestLength);
    // Collects up to three polls of input and validates the frame.
    virtual ReaderResult ReceiveFrame(std::uint8_t command, std::uint8_t* buffer,
                                      std::uint16_t responseLength);
};

class CRW_TK5Pro : public CRW_TK5 {};

// Polls the link three times, sleeping pauseMs whenever no input is waiting;
// each poll that finds input reads as much as the buffer has room for. Stops
// once `wanted` bytes are in; returns the count received.
std::uint32_t CollectResponse(CCommunication& link, std::uint8_t* buffer, std::uint32_t capacity,
                              std::uint32_t wanted, std::uint32_t pauseMs);

// XOR of bytes[from] .. bytes[to - 1]; a frame checks when this is 0.
std::uint8_t XorOf(const std::uint8_t* bytes, std::uint32_t from, std::uint32_t to);

// Passed as the station to CheckFrame: any station byte is accepted.
inline constexpr int kAnyStation = -1;

// The checks of a received frame of `length` bytes, in this order: the start
// byte, the station byte (unless kAnyStation), the XOR over bytes 2..length-1,
// the echoed command. 0 when the frame checks out, else the frame error.
ReaderResult CheckFrame(const std::uint8_t* frame, std::uint32_t length, std::uint8_t commandByte,
                        int station);

// The one reader object, alive for the life of the library.
extern CRW_TK5Pro ReaderObject;
// Null until the first connect; then ReaderObject for good.
extern CRW_TK5Pro* BoundReader;

}  // namespace tq
