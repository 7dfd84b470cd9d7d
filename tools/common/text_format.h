#pragma once
// printf-style formatting into a std::string, for the tool's fixed-layout output.

#include <string>

namespace tq::tool {

#if defined(__MINGW32__)
#define TQ_TOOL_PRINTF __attribute__((format(gnu_printf, 1, 2)))
#else
#define TQ_TOOL_PRINTF __attribute__((format(printf, 1, 2)))
#endif

std::string Format(const char* format, ...) TQ_TOOL_PRINTF;

}  // namespace tq::tool
