// tqcard: the command-line host of the card reader library.

#include <cstdlib>
#include <iostream>
#include <string>

#include "commands.h"
#include "errors.h"
#include "output.h"
#include "port_name.h"
#include "script.h"
#include "secrets.h"
#include "session.h"
#include "signals.h"
#include "terminal.h"

// Settings are layered: the environment fills the defaults, and ParseCommand then lays the command
// line over them. The outcome decides who goes on: text or an error is printed here, a script or
// shell takes over with the parsed options, and a single command gets its own Session and Output.
int main(int argc, char** argv) {
    using namespace tq::tool;
    const std::vector<std::string> args = Utf8Arguments(argc, argv);

    GlobalOptions defaults;
    // PrepareConsole stands first so that it is called even when NO_COLOR is set. NO_COLOR counts
    // by its presence, even when empty.
    defaults.style.color = PrepareConsole() && std::getenv("NO_COLOR") == nullptr;
    // An empty TQCARD_PORT counts as unset. A bad one ends the run before the command line is
    // parsed.
    if (const char* port = std::getenv("TQCARD_PORT"); port != nullptr && *port != '\0') {
        std::string error;
        const std::optional<PortChoice> choice = ResolvePort(port, error);
        if (!choice) {
            PrintLine(stderr, "tqcard: usage error: TQCARD_PORT: " + error);
            return kExitUsage;
        }
        defaults.connection.port = choice->number;
        defaults.connection.device = choice->device;
        defaults.connection.chosen = true;
    }

    const ParseResult parsed = ParseCommand(args, defaults, false);
    switch (parsed.outcome) {
        case ParseOutcome::Done: {
            bool json = false;
            // The raw words are searched because a refused parse may not have reached --json.
            for (const std::string& arg : args) {
                json = json || arg == "--json";
            }
            if (parsed.exitCode != kExitUsage) {
                PrintLine(stdout, parsed.text);
                return parsed.exitCode;
            }
            if (json) {
                PrintLine(stdout,
                          UsageDocument(CommandPath(args), MaskSecrets(parsed.text, args))
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            }
            // This line is printed in JSON mode too, on stderr, so stdout holds just the document.
            // Both forms are masked because an error can quote what was typed.
            PrintLine(stderr, "tqcard: usage error: " + MaskSecrets(parsed.text, args));
            if (args.empty()) {
                PrintLine(stderr, HelpText());
            }
            return kExitUsage;
        }
        case ParseOutcome::Script:
            return RunScriptFile(parsed.scriptPath, parsed.keepGoing, parsed.command.options);
        case ParseOutcome::Shell:
            return RunShell(std::cin, parsed.command.options);
        case ParseOutcome::Run:
            break;
    }
    Session session(parsed.command.options.connection);
    Output out(parsed.command.name, parsed.command.options.style);
    const int exitCode = parsed.command.run(session, out);
    // A held signal takes precedence over the command's own exit code. The session is still alive
    // during this call and is destroyed after it.
    return StopForHeldSignal() ? kExitInterrupted : exitCode;
}
