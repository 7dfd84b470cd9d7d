#pragma once
// One line of tqsim's control input (stdin): its command word and the rest.

#include <string>

namespace tq::sim {

// Trims blanks (and a CR) around the line and splits off its first word;
// `rest` is what follows the blanks after it. False for a blank line.
bool SplitControlLine(const std::string& rawLine, std::string* word, std::string* rest);

}  // namespace tq::sim
