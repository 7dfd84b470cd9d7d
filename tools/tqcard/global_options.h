#pragma once
// The global options of every tqcard command line, in one table: the parse,
// the search for the command word, the usage line, the shell's completion,
// the masking of secrets and the echo of script lines all read it, so that
// an option added here is known to all of them at once.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace tq::tool {

struct GlobalOptions;

struct GlobalOption {
    std::string_view name;   // "--port"
    std::string_view value;  // the value's name in the usage ("FILE"); empty for a flag
    bool secret = false;     // the value is masked wherever a line is shown
    std::string_view help;
    // Adds the option to the parser, bound to `g`; null for an option the
    // tool answers before parsing (--version).
    void (*add)(CLI::App& app, GlobalOptions& g, const GlobalOption& self) = nullptr;
    // For an option that holds for a whole session (the connection): whether
    // a script or shell line left the session's value as it was. Null for an
    // option that each line may give anew.
    bool (*keptInSession)(const GlobalOptions& line, const GlobalOptions& session) = nullptr;
};

std::span<const GlobalOption> GlobalOptionTable();

// The global option a word names ("--trace" or "--trace=FILE"), or null.
const GlobalOption* FindGlobalOption(std::string_view word);

// How many words the global option at `words[at]` spans: 2 when its value is
// the next word, 1 for a flag or "--name=value", 0 when it is no global option.
std::size_t GlobalOptionWords(const std::vector<std::string>& words, std::size_t at);

// Empty when a line of a script or the shell keeps every option that holds
// for the session, else the usage error that names them.
std::string SessionOptionsChanged(const GlobalOptions& line, const GlobalOptions& session);

// The usage line's options: "[--port N|COMn|PATH] [--baud N] ...", wrapped
// after `width` columns with `indent` before the continuation.
std::string GlobalOptionsUsage(std::size_t width, std::size_t indent);

}  // namespace tq::tool
