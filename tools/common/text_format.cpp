/*
 * Formats into a 512-byte stack buffer first and, when the result does not fit, a second time into
 * a string of the exact size.
 */
#include "text_format.h"

#include <cstdarg>
#include <cstdio>

namespace tq::tool {

std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) {
        return std::string();
    }
    if (static_cast<std::size_t>(length) < sizeof buffer) {
        return std::string(buffer, static_cast<std::size_t>(length));
    }
    std::string out(static_cast<std::size_t>(length) + 1, '\0');
    // The first pass used up args, so the list has to be started again.
    va_start(args, format);
    std::vsnprintf(out.data(), out.size(), format, args);
    va_end(args);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace tq::tool
