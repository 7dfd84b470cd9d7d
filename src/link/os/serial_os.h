#pragma once
// The platform primitives under the serial port layer. serial_port.cpp keeps
// the port table and refuses an empty entry; a backend in os/ only talks to
// its operating system, on handles that are open.

#include <cstdint>

#include "link/os/port_handle.h"

namespace tq::os {

// Opens and configures COM(index + 1); kNoPort when it cannot be had.
PortHandle OpenSerial(int index, std::uint32_t baudRate);
// Why this thread's last OpenSerial failed, in English, for a tool's message
// ("" after a success): the status code alone cannot tell a port another
// program holds from one that is not there.
const char* LastOpenFault();
// Closes an open handle of COM(index + 1).
bool CloseSerial(int index, PortHandle handle);
// Discards pending input and output, then writes; the count written.
std::uint32_t WriteSerial(PortHandle handle, const std::uint8_t* data, std::uint16_t length);
// The count read, within the port's time-outs.
std::uint32_t ReadSerial(PortHandle handle, std::uint8_t* buffer, std::uint16_t length);
// Received bytes waiting in the input queue.
std::uint32_t QueuedBytes(PortHandle handle);
// Discards pending input and output.
bool PurgeSerial(PortHandle handle);

}  // namespace tq::os
