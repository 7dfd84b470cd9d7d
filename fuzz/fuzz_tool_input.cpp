// What the host tools read from outside: tqcard's script lines (split into
// words, then parsed as one command inside a session), card files (the
// analysis, the block map and the JSON report of any 1024 bytes), and the
// simulator's control input (the command word, and fault texts). None may
// crash or misbehave; inside a session no line may start a script or a
// shell; password and key A bytes stay masked in the default block map; a
// fault the simulator accepts reads back from its canonical text.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "card_dump.h"
#include "commands.h"
#include "fuzz_link.h"
#include "script.h"
#include "tqsim/control_line.h"
#include "tqsim/fault.h"
#include "tqsim/simulator.h"

namespace tq::fuzz {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void ScriptLines(const std::string& text) {
    const tool::GlobalOptions defaults;
    for (const std::string& line : Lines(text)) {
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
}

void CardFile(FuzzedDataProvider& in) {
    tool::CardBytes card{};
    in.ConsumeData(card.data(), card.size());
    const tool::DumpAnalysis analysis = tool::AnalyseDump(card);
    Require(analysis.blocks.size() == 64, "the block map has 64 blocks");
    for (const tool::BlockNote& note : analysis.blocks) {
        const std::string hex = tool::BlockHex(card.data() + 16 * note.block, note, false);
        for (int i = 0; i < 16; ++i) {
            const tool::ByteRole role = note.roles[static_cast<std::size_t>(i)];
            if (role == tool::ByteRole::Password || role == tool::ByteRole::KeyA) {
                Require(hex.compare(static_cast<std::size_t>(3 * i), 2, "**") == 0,
                        "password and key A bytes are masked by default");
            }
        }
    }
    const bool color = in.ConsumeBool();
    (void)tool::RenderDump("card.bin", card, analysis, color, false);
    (void)tool::DumpToJson(card, analysis, false).dump();
}

void ControlLines(const std::string& text) {
    sim::Simulator simulator;  // not started: no pty, only its fault list
    for (const std::string& line : Lines(text)) {
        std::string word;
        std::string rest;
        if (!sim::SplitControlLine(line, &word, &rest)) {
            continue;
        }
        Require(!word.empty() && word.find_first_of(" \t") == std::string::npos,
                "the command word is one word");
        if (word != "fault") {
            continue;
        }
        sim::Fault fault;
        std::string error;
        const bool parsed = sim::ParseFault(rest, &fault, &error);
        Require(parsed == simulator.AddFault(rest, &error), "the simulator takes what parses");
        if (parsed) {
            sim::Fault again;
            Require(sim::ParseFault(sim::FormatFault(fault), &again, nullptr) && again == fault,
                    "a fault reads back from its canonical text");
        }
    }
    simulator.ClearFaults();
}

}  // namespace
}  // namespace tq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq::fuzz;
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            ScriptLines(in.ConsumeRemainingBytesAsString());
            break;
        case 1:
            CardFile(in);
            break;
        default:
            ControlLines(in.ConsumeRemainingBytesAsString());
            break;
    }
    return 0;
}
