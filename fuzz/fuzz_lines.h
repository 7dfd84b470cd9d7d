#pragma once
// A fuzz input as the lines a tool reads from a file or a pipe.

#include <string>
#include <vector>

namespace tq::fuzz {

// Split at '\n'; the text after the last one is a line too (maybe empty).
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace tq::fuzz
