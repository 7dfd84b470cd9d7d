// tqcard's script lines: each line split into words, then parsed as one
// command inside a session. None may crash or misbehave, a refused line says
// why, and no line may start a script or a shell.

#include <cstdint>
#include <string>

#include "commands.h"
#include "fuzz_lines.h"
#include "fuzz_link.h"
#include "script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq;
    using fuzz::Require;
    const tool::GlobalOptions defaults;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& line : fuzz::Lines(text)) {
        std::string error;
        const auto words = tool::SplitLine(line, error);
        if (!words) {
            Require(!error.empty(), "a refused script line says why");
            continue;
        }
        if (words->empty()) {
            continue;
        }
        const tool::ParseResult result = tool::ParseCommand(*words, defaults, true);
        Require(result.outcome != tool::ParseOutcome::Script &&
                    result.outcome != tool::ParseOutcome::Shell,
                "a script line never starts a script or a shell");
        if (result.outcome == tool::ParseOutcome::Run) {
            Require(static_cast<bool>(result.command.run), "a parsed command can run");
        }
    }
    return 0;
}
