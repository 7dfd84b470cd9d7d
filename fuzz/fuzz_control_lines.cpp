// The simulator's control input: the command word of each line, and the
// texts of `fault`. None may crash or misbehave; the simulator takes exactly
// the faults that parse, and a fault it takes reads back from its canonical
// text.

#include <cstdint>
#include <string>

#include "fuzz_lines.h"
#include "fuzz_link.h"
#include "tqsim/control_line.h"
#include "tqsim/fault.h"
#include "tqsim/simulator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq;
    using fuzz::Require;
    sim::Simulator simulator;  // not started: no pty, only its fault list
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& line : fuzz::Lines(text)) {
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
    return 0;
}
