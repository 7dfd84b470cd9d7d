#pragma once
// The serial port layer: a module-wide table of open ports, the index of the
// port that every byte-level operation uses, and the link base class.
//
// OpenPort, ClosePort, SleepMs and the four I/O operations of CCommunication
// are the seam to the platform: each backend in os/ implements them.

#include <cstdint>

#include "link/os/port_handle.h"

namespace tq {

inline constexpr int kPortTableSize = 256;

// Entry i is COM(i+1); kNoPort marks an empty entry.
extern PortHandle PortTable[kPortTableSize];
// Index into PortTable; 256 or more (port number 0 gives 65535) counts as an
// empty entry everywhere.
extern std::uint16_t CurrentPort;

// The handle at CurrentPort, or kNoPort.
PortHandle CurrentPortHandle();

// Opens and configures the port at CurrentPort (8 data bits, RTS on, the
// read/write time-outs below). An entry that already holds a handle is
// reported open without touching the device.
bool OpenPort(std::uint32_t baudRate);

// Sets CurrentPort to portNumber - 1 and closes that port.
bool ClosePort(std::uint16_t portNumber);

// Blocks the calling thread for the given number of milliseconds.
void SleepMs(std::uint32_t milliseconds);

// Time-outs every port is configured with, in milliseconds.
namespace port_timeouts {
inline constexpr std::uint32_t ReadInterval = 50;
inline constexpr std::uint32_t ReadTotalMultiplier = 200;
inline constexpr std::uint32_t ReadTotalConstant = 200;
inline constexpr std::uint32_t WriteTotalMultiplier = 200;
inline constexpr std::uint32_t WriteTotalConstant = 200;
}  // namespace port_timeouts

inline constexpr std::uint32_t kPortQueueSize = 10000;

// Base of the serial link. Its operations act on the port at CurrentPort; a
// derived class may replace them (an in-memory link for tests and fuzzing).
class CCommunication {
  public:
    virtual ~CCommunication() = default;
    // Discards pending input and output, then writes; returns the count written, 0 on failure.
    virtual std::uint32_t WritePort(const std::uint8_t* data, std::uint16_t length);
    // Returns when length bytes arrived or 50 ms passed without a further byte,
    // within 200 ms + 200 ms per requested byte; the count read, 0 on failure.
    virtual std::uint32_t ReadPort(std::uint8_t* buffer, std::uint16_t length);
    // Received bytes waiting in the input queue.
    virtual std::uint32_t BytesQueued();
    // Discards pending input and output.
    virtual bool PurgePort();
};

class CHW_Comm : public CCommunication {};

}  // namespace tq
