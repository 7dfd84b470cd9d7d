#pragma once
// The little the tool needs from the console: whether a stream is a
// terminal, UTF-8 output and colour on Windows consoles, the command line in
// UTF-8, and a progress line for operations that take a second or more.

#include <cstdio>
#include <string>
#include <vector>

namespace tq::tool {

bool IsTerminal(std::FILE* stream);

// Switches a Windows console to UTF-8 output and, where it can, ANSI colour
// sequences. Returns whether colour sequences are understood. Elsewhere only
// reports whether stdout is a terminal that is not TERM=dumb.
bool PrepareConsole();

// The program's arguments (without the program name) in UTF-8. On Windows
// they are taken from the UTF-16 command line, so texts in any script arrive
// intact; elsewhere argv is used as it is.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Shows "<text>..." on stderr while a long operation runs, when stderr is a
// terminal; erases it again when destroyed. Silent when stderr is piped.
class ProgressLine {
  public:
    explicit ProgressLine(const std::string& text);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

  private:
    std::size_t width_ = 0;
};

}  // namespace tq::tool
