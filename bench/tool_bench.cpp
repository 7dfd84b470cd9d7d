// Costs of tqcard's command line: one script line parsed into a checked
// command, as a script or the shell parses each of its lines, with the heap
// allocations a parse makes. The lines that give a command arguments show
// what forgetting them costs before the next line.
//
// --quick gives each benchmark a minimal time (one short run); other
// arguments go to Google Benchmark.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_count.h"
#include "commands.h"
#include "quick_main.h"

namespace {

struct Line {
    const char* name;
    std::vector<std::string> words;
};

const std::vector<Line>& Lines() {
    static const std::vector<Line> lines = {
        {"person_set_all",
         {"person", "set", "--type", "2", "--password", "123456", "--operator", "op01", "--text1",
          "A", "--text2", "B", "--value1", "12.5", "--value2", "3", "--number", "42"}},
        {"person_set_one", {"person", "set", "--text1", "Z"}},
        {"person_get", {"person", "get"}},
        {"beep_count", {"beep", "3"}},
        {"read_json", {"--json", "read"}},
        {"bad_value", {"person", "set", "--value1", "x"}},
        {"unknown_word", {"persn", "set"}},
        {"help", {"person", "--help"}},
    };
    return lines;
}

void BM_ParseScriptLine(benchmark::State& state) {
    const Line& line = Lines()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(line.name);
    const tq::tool::GlobalOptions defaults;
    benchmark::DoNotOptimize(tq::tool::ParseCommand(line.words, defaults, true));  // built once
    long allocations = 0;
    for (auto _ : state) {
        tq::bench::StartCounting();
        tq::tool::ParseResult result = tq::tool::ParseCommand(line.words, defaults, true);
        allocations += tq::bench::StopCounting();
        benchmark::DoNotOptimize(result);
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParseScriptLine)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return tq::bench::RunBenchmarks(argc, argv);
}
