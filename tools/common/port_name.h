#pragma once
// The three ways to name the reader's port: a COM number (5), COM5, or on
// Linux a device path (/dev/ttyUSB0, /dev/serial/by-id/...). The library
// takes only numbers, so a path is reached through a TQCARD_COM<N> mapping
// that the tool sets in its own environment.

#include <optional>
#include <string>

namespace tq::tool {

struct PortChoice {
    unsigned number = 1;
    std::string device;  // the path given, or empty for a number
};

// nullopt with `error` set when the text names no port. A path gets the
// number of a TQCARD_COM<N> that already names it, else the highest free one,
// which is then set for this process.
std::optional<PortChoice> ResolvePort(const std::string& text, std::string& error);

// Sets an environment variable for this process, where the library (also the
// Windows DLL) sees it.
void SetEnvironment(const std::string& name, const std::string& value);

}  // namespace tq::tool
