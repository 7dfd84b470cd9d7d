#pragma once
// exports_bench's report: the Markdown tables that go into bench/REPORT.md
// and the data of its latency chart (bench/latency.gp).

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "exports_rows.h"

namespace tq::bench {

struct Results {
    int reps = 0;
    std::vector<std::uint32_t> rates;
    // By baud rate, one row per export in the order measured.
    std::map<std::uint32_t, std::vector<Row>> native;
    // The record functions on a loaded image, at the last rate.
    std::vector<Row> loaded;
    // The DLL under Wine at 115200 baud; empty without the Windows leg.
    std::vector<Row> windows;
};

void WriteMarkdown(std::FILE* out, const Results& results);
// One line per export: floor and median at every rate, then the Wine median
// at 115200 (NaN without a Windows leg).
void WriteChart(const std::string& path, const Results& results);

}  // namespace tq::bench
