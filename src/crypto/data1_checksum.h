#pragma once

#include <cstdint>

namespace tq {

// The most bytes a data-1 body can have: a 2048-byte record work buffer less its 24-byte head.
// Longer inputs are clamped to this, so the checksum never reads past such a buffer.
inline constexpr std::uint32_t kData1ChecksumMaxBytes = 2048 - 24;

// The keyed checksum of a data-1 record body: CardChecksum of the bytes encoded by a fresh
// default-keyed KUSERCIPHER. The input is not changed. No bytes give 0. Returns false (and
// leaves *checksum alone) when the cipher could not be set up, so that a caller can refuse
// the record instead of comparing against an unkeyed value.
bool TryData1Checksum(const std::uint8_t* bytes, std::uint32_t n, std::uint32_t* checksum);

// As TryData1Checksum; 0 when the cipher could not be set up.
std::uint32_t Data1Checksum(const std::uint8_t* bytes, std::uint32_t n);

}  // namespace tq
