// Sessions: one card image for a sequence of commands, from a script or the
// interactive shell. Their parse only names them; main() runs them.

#include <memory>

#include <CLI/CLI.hpp>

#include "command_table.h"

namespace tq::tool {
namespace {

struct ScriptInputs {
    std::string path;
    bool keepGoing = false;
};

}  // namespace

// Both entries sit in HelpSection::Sessions, which is also what ParseCommand tests to refuse a
// command inside a running session, so an entry added under that section is refused there too.
std::vector<CommandEntry> SessionCommands() {
    return {
        {
            .name = "script",
            .summary = "Run commands from a file (- for stdin), one per line, in one session",
            .section = HelpSection::Sessions,
            .help = {{"script FILE|- [--keep-going]",
                      "run one command per line (# starts a comment)"}},
            .setup = [](CLI::App& command) -> Build {
                // The options write into this shared state, and the build lambda keeps it alive by
                // holding a copy of the pointer. ParseCommand puts the state back to its setup
                // values once a line has given arguments, so the build copies path and flag into
                // the result.
                auto in = CommandState<ScriptInputs>();
                command.add_option("FILE", in->path, "script file, or - for stdin")->required();
                command.add_flag("--keep-going", in->keepGoing, "go on after a command fails");
                return [in](const ParseContext&) {
                    ParseResult result;
                    // No run function is set here: the outcome alone tells what to start, and
                    // ParseCommand wraps only Run outcomes in a connection.
                    result.outcome = ParseOutcome::Script;
                    result.scriptPath = in->path;
                    result.keepGoing = in->keepGoing;
                    result.command.name = "script";
                    return result;
                };
            },
        },
        {
            .name = "shell",
            .summary = "Interactive prompt keeping one session",
            .section = HelpSection::Sessions,
            .help = {{"shell", "interactive prompt; `help`, `quit`"}},
            .setup = [](CLI::App&) -> Build {
                return [](const ParseContext&) {
                    ParseResult result;
                    result.outcome = ParseOutcome::Shell;
                    result.command.name = "shell";
                    return result;
                };
            },
        },
    };
}

}  // namespace tq::tool
