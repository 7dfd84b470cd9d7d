/*
 * Supplies repeatable input bytes, lowercase hex for readable comparisons, and the bytes of a C
 * string.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tq::test {

// Deterministic filler bytes, different for each seed.
inline std::vector<std::uint8_t> Pattern(std::size_t length, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(length);
    std::uint32_t state = seed * 2654435761U + 12345U;
    for (auto& b : bytes) {
        state = state * 1103515245U + 12345U;
        // Bits 23 to 30 are used because the low bits of a generator modulo 2^32 repeat after
        // short periods.
        b = static_cast<std::uint8_t>(state >> 23);
    }
    return bytes;
}

inline std::string Hex(const std::uint8_t* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    return Hex(bytes.data(), bytes.size());
}

inline std::vector<std::uint8_t> Bytes(const char* text) {
    std::vector<std::uint8_t> bytes;
    // The terminating zero is not copied, so an empty string gives an empty vector.
    for (; *text != '\0'; ++text) {
        bytes.push_back(static_cast<std::uint8_t>(*text));
    }
    return bytes;
}

}  // namespace tq::test
