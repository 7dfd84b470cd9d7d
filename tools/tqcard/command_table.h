#pragma once
// tqcard's commands, one entry each: the parse (ParseCommand), the overview
// (HelpText), the shell's completion and its questions all come from this
// table. A command is added by writing its entry in the file of its area
// (cmd_*.cpp, field_commands.cpp) and listing it in that area's function.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"

namespace tq::tool {

// How a command reaches the reader.
enum class ReaderUse {
    None,     // files or the console only
    Library,  // the library's context, connected (opened if needed) before it runs
    Itself,   // opens what it needs itself: the tool's own link, a fresh
              // context, or the library only after its card file read
};

// The part of the overview a command is listed in, in this order.
enum class HelpSection { Reader, Field, Files, Sessions };

// One item of the overview: `usage` (continuation lines after '\n' carry
// their own indent) and `text` (further lines after '\n').
struct HelpItem {
    std::string usage;
    std::string text;
};

struct ParseContext {
    bool inSession = false;  // a script line or the shell
};

// Turns the parsed arguments of a command into the checked command, or a
// usage error (see Ready and UsageError).
using Build = std::function<ParseResult(const ParseContext&)>;

namespace detail {
// Called with a function that, once the setup is over, copies the state
// it was given and returns what restores that copy.
void KeepAsSetUp(std::function<std::function<void()>()> keep);
}  // namespace detail

// What a command's options write, made by its setup: a parse writes only
// what it was given, and the next line starts from the object as the setup
// left it, restored by copy instead of building the command again. Every
// variable a setup binds lives in one of these.
template <class T, class... Args>
std::shared_ptr<T> CommandState(Args&&... args) {
    auto state = std::make_shared<T>(std::forward<Args>(args)...);
    detail::KeepAsSetUp(
        [state] { return std::function<void()>([state, asSetUp = *state] { *state = asSetUp; }); });
    return state;
}

struct CommandEntry {
    std::string name;     // the command word
    std::string summary;  // the one line `COMMAND --help` starts with
    HelpSection section = HelpSection::Reader;
    std::vector<HelpItem> help;
    ReaderUse reader = ReaderUse::None;
    // For a command that reaches the reader: whether it may load the card
    // image. One that does not (ReaderUse::None) never does.
    ImageUse image = ImageUse::MayLoad;
    // The shell asks this before running the command at its prompt ("" for
    // none); "{card}" stands for " the card on PORT" (COM<N> or the path).
    const char* question = "";
    // Adds the command's arguments and subcommands to `command` (created
    // with name and summary); returns what builds the command after a parse.
    std::function<Build(CLI::App& command)> setup;
};

// Every command, in the order of the overview.
const std::vector<CommandEntry>& CommandTable();
// The entry of a command word, or null.
const CommandEntry* FindCommand(const std::string& word);

// A command ready to run under `name` ("type set").
ParseResult Ready(std::string name, std::function<int(Session&, Output&)> run);
ParseResult UsageError(const std::string& text);

// The entry of a command of the library's context that takes no arguments.
CommandEntry LibraryCommand(std::string name, std::string summary, HelpItem help,
                            int (*run)(Session&, Output&), const char* question = "");
// `entry` as a command that never loads the card image.
CommandEntry WithoutImage(CommandEntry entry);

// The words that can complete `prefix` at the shell's prompt after the
// words before it: command words first, then a command's subcommands and
// options, and the global options anywhere.
std::vector<std::string> Completions(const std::vector<std::string>& before,
                                     const std::string& prefix);

// What a word after the command word `command` is to the parse: an option
// (of the command, its get/set, or a global one) whose value is the next
// word, an option that takes none (or has its value after '='), or no
// option of the command at all (a positional, or a word the parse refuses).
enum class WordKind { Other, Flag, OptionWithValue };
WordKind KindOfWord(const std::string& command, const std::string& word);

// The areas' entries (cmd_*.cpp, field_commands.cpp).
std::vector<CommandEntry> ReaderCommands();
std::vector<CommandEntry> CardImageCommands();
std::vector<CommandEntry> TrailerCommands();
std::vector<CommandEntry> RecordCommands();
std::vector<CommandEntry> InfoCommands();
std::vector<CommandEntry> IssuingCommands();
std::vector<CommandEntry> FieldCommandEntries();
std::vector<CommandEntry> FileCommands();
std::vector<CommandEntry> SessionCommands();

}  // namespace tq::tool
