#pragma once
// The line speed the host has set on its side of the pty.

#include <cstdint>

namespace tq::sim {

// Read through the master, which reports the slave's settings; 0 when unknown.
std::uint32_t HostLineSpeed(int master);

}  // namespace tq::sim
