/*
 * Folds each byte into a 32-bit state through one lookup in ChecksumTable, so the result depends
 * on byte order too.
 */
#include "crypto/checksum.h"

#include "config/constants.h"

namespace tq {

std::uint32_t CardChecksum(const std::uint8_t* bytes, std::uint32_t length) {
    std::uint32_t state = 0xFFFFFFFFU;
    for (std::uint32_t k = 0; k < length; ++k) {
        const std::uint32_t index = (state ^ bytes[k]) & 0xFFU;
        state = (state >> 8) ^ config::ChecksumTable[index];
    }
    return ~state;
}

}  // namespace tq
