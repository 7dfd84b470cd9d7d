#pragma once

#include <cstdint>

namespace tq {

// The library's 32-bit card checksum: a reflected, table-driven CRC with initial value
// all ones and a final complement, over the deployment's own ChecksumTable. Every
// integrity check on card data uses it, so all of them agree. No bytes give 0.
std::uint32_t CardChecksum(const std::uint8_t* bytes, std::uint32_t length);

}  // namespace tq
