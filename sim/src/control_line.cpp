/*
 * Splits a control line into its first word and the trimmed rest; a blank line returns false with
 * both outputs untouched.
 */
#include "tqsim/control_line.h"

namespace tq::sim {

bool SplitControlLine(const std::string& rawLine, std::string* word, std::string* rest) {
    std::string line = rawLine;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) {
        return false;
    }
    line.erase(0, start);
    const std::size_t space = line.find_first_of(" \t");
    *word = line.substr(0, space);
    rest->clear();
    // Trailing blanks are already gone, so text must follow this blank and the search finds it.
    if (space != std::string::npos) {
        *rest = line.substr(line.find_first_not_of(" \t", space));
    }
    return true;
}

}  // namespace tq::sim
