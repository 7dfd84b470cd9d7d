#pragma once

// The deployment's keys and tables. The build names the header in use through
// TQ_DEPLOYMENT_HEADER (CMake cache variable of the same name); code includes this file and
// never the deployment header itself, so every value is checked here once. A site header with
// a missing or wrong-sized value must stop the build: a library built from it would write
// cards that no correctly built installation can read.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#ifndef TQ_DEPLOYMENT_HEADER
#error "TQ_DEPLOYMENT_HEADER is not defined: the build must pass the path of the deployment header"
#else

#include TQ_DEPLOYMENT_HEADER

namespace tq::config::detail {

// True when text[0..length-1] are all ASCII digits and text[length] ends the string.
constexpr bool IsDigitText(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return text[length] == '\0';
}

// True when text holds exactly `length` non-zero ASCII characters and then its terminator.
// A zero byte inside a key text would silently shorten the key.
constexpr bool IsAsciiText(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0 || c > 0x7F) {
            return false;
        }
    }
    return text[length] == '\0';
}

// The standard CRC-32 table would make every card checksum a plain CRC-32.
constexpr bool IsStandardCrc32Table(const std::uint32_t (&table)[256]) {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1U) != 0 ? (c >> 1) ^ 0xEDB88320U : c >> 1;
        }
        if (table[i] != c) {
            return false;
        }
    }
    return true;
}

}  // namespace tq::config::detail

// Each check names the constant; when one is missing the compiler stops on its line here.
static_assert(std::is_same_v<decltype(tq::config::SectorKeyA), const std::uint8_t[6]>,
              "deployment header: SectorKeyA must be std::uint8_t[6]");
static_assert(std::is_same_v<decltype(tq::config::DefaultPassword), const char[7]>,
              "deployment header: DefaultPassword must be a text of six characters");
static_assert(tq::config::detail::IsDigitText(tq::config::DefaultPassword, 6),
              "deployment header: DefaultPassword must be six ASCII digits");
static_assert(std::is_same_v<decltype(tq::config::HeaderKeyText), const char[21]>,
              "deployment header: HeaderKeyText must be a text of 20 characters");
static_assert(tq::config::detail::IsAsciiText(tq::config::HeaderKeyText, 20),
              "deployment header: HeaderKeyText must be 20 non-zero ASCII characters");
static_assert(std::is_same_v<decltype(tq::config::PersonInfoKeyText), const char[12]>,
              "deployment header: PersonInfoKeyText must be a text of 11 characters");
static_assert(tq::config::detail::IsAsciiText(tq::config::PersonInfoKeyText, 11),
              "deployment header: PersonInfoKeyText must be 11 non-zero ASCII characters");
static_assert(std::is_same_v<decltype(tq::config::ChecksumTable), const std::uint32_t[256]>,
              "deployment header: ChecksumTable must be std::uint32_t[256]");
static_assert(!tq::config::detail::IsStandardCrc32Table(tq::config::ChecksumTable),
              "deployment header: ChecksumTable must not be the standard CRC-32 table");
static_assert(std::is_same_v<decltype(tq::config::SeedTable), const std::uint8_t[251]>,
              "deployment header: SeedTable must be std::uint8_t[251]");
static_assert(std::is_same_v<decltype(tq::config::IvText), const char[21]>,
              "deployment header: IvText must be a text of 20 characters");
static_assert(tq::config::detail::IsAsciiText(tq::config::IvText, 20),
              "deployment header: IvText must be 20 non-zero ASCII characters");
static_assert(std::is_same_v<decltype(tq::config::IvTable), const std::uint8_t[64]>,
              "deployment header: IvTable must be std::uint8_t[64]");
static_assert(std::is_same_v<decltype(tq::config::DefaultScopKey), const std::uint8_t[48]>,
              "deployment header: DefaultScopKey must be std::uint8_t[48]");

#endif  // TQ_DEPLOYMENT_HEADER
