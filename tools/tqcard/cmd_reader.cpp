// The reader itself: open it afresh, sound its beeper.

#include <CLI/CLI.hpp>

#include "command_support.h"
#include "command_table.h"
#include "terminal.h"

namespace tq::tool {
namespace {

int RunOpen(Session& session, Output& out) {
    const short result = session.Open();
    const LibStatus status = QueryStatus();
    const std::string port = PortLabel(session.Options());
    out.Field("result", result, "TQOpen result");
    out.Status(status.code, status.message);
    if (result != 1) {
        return out.Fail(OpenFailure(session.Options(), status));
    }
    out.Line("reader on " + port + " at " + std::to_string(session.Options().baud) +
             " baud answered and beeped three times");
    return out.Finish(kExitOk);
}

int RunBeep(Output& out, unsigned count) {
    short result = 0;
    {
        ProgressLine progress("beeping " + std::to_string(count) + " times");
        result = TQBeep(static_cast<unsigned char>(count));
    }
    out.Field("count", count, "beeps");
    return Report(out, result, "beep");
}

}  // namespace

std::vector<CommandEntry> ReaderCommands() {
    return {
        {
            .name = "open",
            .summary = "Open the reader afresh: probe it and beep three times",
            .help = {{"open", "open the reader afresh (a new library context)"}},
            .reader = ReaderUse::Itself,  // a fresh context, whatever the session holds
            .image = ImageUse::None,
            .setup = [](CLI::App&) -> Build {
                return [](const ParseContext&) { return Ready("open", RunOpen); };
            },
        },
        {
            .name = "beep",
            .summary = "Sound the beeper",
            .help = {{"beep [N]", "sound the beeper N times (default 1)"}},
            .reader = ReaderUse::Library,
            .image = ImageUse::None,
            .setup = [](CLI::App& command) -> Build {
                auto count = CommandState<unsigned>(1);
                command.add_option("count", *count, "number of beeps (0-255, default 1)")
                    ->check(CLI::Range(0, 255));
                return [count](const ParseContext&) {
                    return Ready("beep",
                                 [n = *count](Session&, Output& o) { return RunBeep(o, n); });
                };
            },
        },
    };
}

}  // namespace tq::tool
