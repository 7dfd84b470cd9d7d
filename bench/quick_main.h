#pragma once
// The main of a Google Benchmark program with a quick mode: --quick gives
// each benchmark a minimal time (one short run); other arguments go to
// Google Benchmark.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace tq::bench {

inline int RunBenchmarks(int argc, char** argv) {
    // Google Benchmark reads the last --benchmark_min_time it is given.
    static char quickTime[] = "--benchmark_min_time=0.001";
    std::vector<char*> args(argv, argv + argc);
    for (char*& arg : args) {
        if (std::strcmp(arg, "--quick") == 0) {
            arg = quickTime;
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace tq::bench
