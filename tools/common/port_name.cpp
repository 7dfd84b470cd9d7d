/*
 * Turns the port text a user gives into a number the library accepts, keeping the device path if
 * there was one. ResolvePort tries a bare number, then a COM name, then the platform's own form.
 * Path mappings live in the process environment, so a later call with the same path finds the
 * number an earlier call set.
 */
#include "port_name.h"

#include <charconv>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tq::tool {
namespace {

constexpr unsigned kMaxPort = 256;

// The whole text must be digits: "5x" stops short of the end, and "0", "257" or an overflowing
// number is refused.
std::optional<unsigned> PortNumber(const std::string& digits) {
    unsigned value = 0;
    const char* last = digits.data() + digits.size();
    const auto r = std::from_chars(digits.data(), last, value);
    if (digits.empty() || r.ec != std::errc() || r.ptr != last || value < 1 || value > kMaxPort) {
        return std::nullopt;
    }
    return value;
}

bool StartsWithCom(const std::string& text, std::size_t at) {
    return text.size() > at + 3 && (text[at] == 'C' || text[at] == 'c') &&
           (text[at + 1] == 'O' || text[at + 1] == 'o') &&
           (text[at + 2] == 'M' || text[at + 2] == 'm');
}

}  // namespace

void SetEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
    SetEnvironmentVariableA(name.c_str(), value.c_str());
    _putenv((name + "=" + value).c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

std::optional<PortChoice> ResolvePort(const std::string& text, std::string& error) {
    // Set before parsing so that the early returns carry it. It stays set on success too, so
    // callers must test the returned optional.
    error = "'" + text +
            "' names no port: give a COM number from 1 to 256, COM<N>"
#ifndef _WIN32
            " or a device path such as /dev/ttyUSB0"
#endif
        ;
    if (auto n = PortNumber(text)) {
        return PortChoice{*n, ""};
    }
    if (StartsWithCom(text, 0)) {
        if (auto n = PortNumber(text.substr(3))) {
            return PortChoice{*n, ""};
        }
        return std::nullopt;
    }
#ifdef _WIN32
    if (text.rfind("\\\\.\\", 0) == 0 && StartsWithCom(text, 4)) {
        if (auto n = PortNumber(text.substr(7))) {
            return PortChoice{*n, ""};
        }
    }
    return std::nullopt;
#else
    if (text.empty() || text[0] != '/') {
        if (text.rfind("./", 0) != 0 && text.rfind("../", 0) != 0) {
            return std::nullopt;
        }
    }
    unsigned freeNumber = 0;
    // A free slot does not end the search, because a lower number may already map this path: with
    // 256 free and 3 naming it, the answer is 3.
    for (unsigned n = kMaxPort; n >= 1; --n) {
        const char* mapped = std::getenv(("TQCARD_COM" + std::to_string(n)).c_str());
        if (mapped != nullptr && text == mapped) {
            return PortChoice{n, text};
        }
        if ((mapped == nullptr || *mapped == '\0') && freeNumber == 0) {
            freeNumber = n;
        }
    }
    if (freeNumber == 0) {
        error = "every TQCARD_COM<N> is taken: none is left to reach " + text;
        return std::nullopt;
    }
    SetEnvironment("TQCARD_COM" + std::to_string(freeNumber), text);
    return PortChoice{freeNumber, text};
#endif
}

}  // namespace tq::tool
