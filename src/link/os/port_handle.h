#pragma once
// The platform's handle of an open serial port and its "no port" value.

#include <cstdint>

namespace tq {
#ifdef _WIN32
using PortHandle = void*;  // HANDLE; empty entries hold INVALID_HANDLE_VALUE
inline PortHandle const kNoPort = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
using PortHandle = int;  // file descriptor
inline constexpr PortHandle kNoPort = -1;
#endif
}  // namespace tq
