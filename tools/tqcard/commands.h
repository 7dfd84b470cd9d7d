#pragma once
// The command line of tqcard: parsing one command (from argv, a script line
// or the shell) into a checked command that can then run on a session.
// Everything that can be wrong with the arguments is found while parsing, so
// a bad command never reaches the card.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output.h"
#include "session.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tq::tool {

struct GlobalOptions {
    ConnectionOptions connection;
    OutputStyle style;
    bool noColor = false;
    bool yes = false;  // --yes: the shell asks no confirmation
};

// Whether running a command may leave a card image in the library's context.
enum class ImageUse {
    MayLoad,  // it may read the card into the image (the default)
    None,     // it never loads one (open starts a context without one)
};

struct Command {
    std::string name;  // e.g. "type set"
    GlobalOptions options;
    ImageUse image = ImageUse::MayLoad;  // from the command's entry
    std::function<int(Session&, Output&)> run;
};

enum class ParseOutcome {
    Run,     // `command` is ready to run
    Script,  // run the script `scriptPath`
    Shell,   // start the interactive shell
    Done,    // help was printed or an error found: exit with `exitCode`
};

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::Done;
    int exitCode = kExitOk;
    std::string text;  // help text, or the usage error
    Command command;
    std::string scriptPath;
    bool keepGoing = false;
};

// Parses one command. `args` excludes the program name. Inside a script or
// the shell (`inSession`), `script` and `shell` are refused and --port and
// --baud must not differ from the session's.
ParseResult ParseCommand(const std::vector<std::string>& args, const GlobalOptions& defaults,
                         bool inSession);

// The global options (--port, --baud, --json, ...) of every command line.
void AddGlobalOptions(CLI::App& app, GlobalOptions& g);

// The overview printed by `tqcard --help` and the shell's `help`.
std::string HelpText();

// --- Argument checks, exposed for the tests -------------------------------

// "LOW-HIGH" in decimal or 0x-hexadecimal; nullopt with `error` set otherwise
// (including a range whose low end lies above its high end).
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseSerialRange(const std::string& text,
                                                                        std::string& error);

enum class TypeUse {
    Display,       // any letter a card read knows
    ImageWrite,    // `type set`: what a card write can store
    TrailerWrite,  // `write-type-password`
};

// A type code given as a number (2, 0x02) or as its letter (a); nullopt with
// `error` set when it is not a number, or has no letter for that use.
std::optional<std::uint8_t> ParseTypeCode(const std::string& text, TypeUse use, std::string& error);
// The letter of a type code as a card read knows it, or 0.
char LetterOf(std::uint8_t code);

// A card text: converted to GBK and checked against the bytes its field
// holds; nullopt with `error` set when it does not fit or cannot be encoded.
// The error quotes the text unless it is a `secret`.
std::optional<std::string> CardText(const std::string& utf8, std::size_t maxBytes,
                                    const std::string& what, std::string& error,
                                    bool secret = false);

}  // namespace tq::tool
