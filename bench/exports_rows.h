#pragma once
// What exports_bench measures, shared by its native leg, its Windows leg and
// its report: one row per export and setting, and the fixtures both legs use.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <tqcardreader.h>

#include "protocol_floor.h"
#include "tqsim/simulator.h"

namespace tq::bench {

using Clock = std::chrono::steady_clock;

constexpr double kTurnaroundMs = 2.0;
constexpr char kPassword[11] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 0};
constexpr const char* kOperator = "operator-01";

// What makes the program fail: an export that returned an unexpected result.
struct Failure {
    std::string what;
};

// What one export costs in one setting.
struct Row {
    std::string name;
    std::string exchanges;
    std::uint32_t baud = 0;
    double floorMs = 0;
    double medianMs = 0;
    double minMs = 0;
    double maxMs = 0;
    double cpuMs = 0;
    long allocations = 0;
    int samples = 0;
    double Ratio() const { return floorMs > 0 ? medianMs / floorMs : 0; }
};

struct Samples {
    std::vector<double> wall;
    std::vector<double> cpu;
    long allocations = 0;
    Row Summarise(std::string name, const std::vector<Exchange>& list, std::uint32_t baud) const;
};

// The person-information record the person card holds.
CardStruct Person();
// The simulator as the benchmarks run it: pacing the wire at `baud`.
tq::sim::Options SimOptions(std::uint32_t baud);
// Throws a Failure when an export returned another result than `expected`.
void Expect(const std::string& what, int rc, int expected);

}  // namespace tq::bench
