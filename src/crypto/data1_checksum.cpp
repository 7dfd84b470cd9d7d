/*
 * Encodes a private copy of the input with a default-keyed KUSERCIPHER and checksums the
 * ciphertext, so the result depends on the cipher's key as well.
 */
#include "crypto/data1_checksum.h"

#include <cstring>

#include "crypto/checksum.h"
#include "crypto/kusercipher.h"

namespace tq {

bool TryData1Checksum(const std::uint8_t* bytes, std::uint32_t n, std::uint32_t* checksum) {
    if (n > kData1ChecksumMaxBytes) {
        n = kData1ChecksumMaxBytes;
    }
    // Tested before the null check, so a null pointer with no bytes still succeeds.
    if (n == 0) {
        *checksum = 0;
        return true;
    }
    if (bytes == nullptr) {
        return false;
    }
    KUSERCIPHER cipher;
    std::uint8_t copy[kData1ChecksumMaxBytes];
    std::memcpy(copy, bytes, n);
    if (cipher.EncodeBytes(copy, copy, static_cast<int>(n)) != 1) {
        return false;
    }
    *checksum = CardChecksum(copy, n);
    return true;
}

std::uint32_t Data1Checksum(const std::uint8_t* bytes, std::uint32_t n) {
    std::uint32_t checksum = 0;
    return TryData1Checksum(bytes, n, &checksum) ? checksum : 0;
}

}  // namespace tq
