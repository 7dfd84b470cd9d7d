#pragma once
// One voice for what goes wrong: the argument parser's errors retold in the
// tool's own words, the JSON document of a usage error, and what a library
// status means for the card on the reader.

#include <string>

#include <nlohmann/json.hpp>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace tq::tool {

// The parser's error for `command` (e.g. "person set"; "" before a command
// was found) in the tool's words, with the allowed values where it knows them
// and where to look (`tqcard beep --help`, or `beep --help` in a session).
std::string RetellParseError(const CLI::ParseError& error, const CLI::App& app,
                             const std::string& command, bool inSession);

// The document of a command that was refused before it ran: the keys every
// document has (command, ok, status, message), status null since the library
// was not asked, and the error also under "error".
nlohmann::json UsageDocument(const std::string& command, const std::string& error);

// The command named by a command line: its first word, and the second when
// it is a subcommand (get, set); "" when there is none.
std::string CommandPath(const std::vector<std::string>& words);

// After the library reported an invalid card (status 3): whether any card
// answers on the reader at all. Asks the reader for the card number, which
// changes the context's status but not the card or its image.
bool CardAnswers();

}  // namespace tq::tool
