#pragma once
// Sessions of several commands: a script file (or stdin) and the
// interactive shell. Both keep one library context, and so one card image,
// for all their commands.

#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace tq::tool {

// Splits a line into words like a shell does: blanks separate words, "..."
// and '...' quote (inside "..." a backslash escapes " and \), and a # at the
// start of a word begins a comment. nullopt with `error` set for an
// unterminated quote.
std::optional<std::vector<std::string>> SplitLine(const std::string& line, std::string& error);

// Runs a script: every line is checked first, and a script with any bad line
// runs nothing (exit 2). Then the commands run in order; the first failure
// ends the script (exit 1) unless `keepGoing`.
int RunScript(std::istream& in, const std::string& name, bool keepGoing,
              const GlobalOptions& options);
// Opens FILE, or reads stdin for "-".
int RunScriptFile(const std::string& path, bool keepGoing, const GlobalOptions& options);

// The interactive shell; a prompt when stdin is a terminal.
int RunShell(std::istream& in, const GlobalOptions& options);

}  // namespace tq::tool
