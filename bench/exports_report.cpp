/*
 * Formats finished measurements and computes little beyond ratios and unit changes. One entry
 * point writes a Markdown report to a stream the caller owns, the other writes a tab-separated
 * table to a file it opens and closes itself. Both take the row order from the first rate's list
 * and pair rows of different rates by index, while loaded-image and Wine rows are paired by export
 * name. So the rate list must not be empty, each rate needs an entry in the native map, and the
 * lists must agree in order and length.
 */
#include "exports_report.h"

#include <algorithm>
#include <cmath>

namespace tq::bench {
namespace {

// A ratio to the floor, in bold above the 1.05 target.
std::string RatioText(double ratio) {
    char text[32];
    // Tests the unrounded value, so the text can look equal to the target and still be bold:
    // 1.0504 prints as **1.050**, while 1.05 itself prints as a plain 1.050.
    if (ratio > 1.05) {
        std::snprintf(text, sizeof text, "**%.3f**", ratio);
    } else {
        std::snprintf(text, sizeof text, "%.3f", ratio);
    }
    return text;
}

// Header, alignment line and body each loop over the same rates, which keeps the column counts
// equal: two fixed columns plus three per rate, or eleven for three rates. A column added to one
// of them has to be added to all three.
void PrintLatency(FILE* out, const std::vector<std::uint32_t>& rates,
                  const std::map<std::uint32_t, std::vector<Row>>& native) {
    std::fprintf(out, "| export | exchanges |");
    for (std::uint32_t baud : rates) {
        std::fprintf(out, " floor %u | median %u | ratio %u |", baud, baud, baud);
    }
    std::fprintf(out, "\n|---|---|");
    for (std::size_t i = 0; i < rates.size(); ++i) {
        std::fprintf(out, "--:|--:|--:|");
    }
    std::fprintf(out, "\n");
    // Names and exchange texts come from this list alone. at() throws std::out_of_range if the
    // rate has no entry.
    const auto& first = native.at(rates.front());
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::fprintf(out, "| `%s` | %s |", first[i].name.c_str(), first[i].exchanges.c_str());
        for (std::uint32_t baud : rates) {
            // The index is not checked: row i has to be the same export at each rate, or figures
            // land beside the wrong name.
            const Row& r = native.at(baud)[i];
            std::fprintf(out, " %.1f | %.1f | %s |", r.floorMs, r.medianMs,
                         RatioText(r.Ratio()).c_str());
        }
        std::fprintf(out, "\n");
    }
}

// The slowest single run of any export, against its floor.
void PrintWorstRun(FILE* out, const std::vector<std::uint32_t>& rates,
                   const std::map<std::uint32_t, std::vector<Row>>& native) {
    // Points into the caller's rows, so nothing is copied. It stays null when there are no rows,
    // and then no sentence is printed.
    const Row* worst = nullptr;
    for (std::uint32_t baud : rates) {
        for (const Row& r : native.at(baud)) {
            // Compares ratios, not times: 84 ms against a floor of 70 (1.2) beats 407 ms against
            // 370 (1.1). The strict comparison keeps the earlier row on a tie. Floors must be
            // above zero, as this divides directly instead of going through Ratio().
            if (worst == nullptr || r.maxMs / r.floorMs > worst->maxMs / worst->floorMs) {
                worst = &r;
            }
        }
    }
    if (worst != nullptr) {
        std::fprintf(out,
                     "\nSlowest single run against its floor: `%s` at %u baud, %.1f ms for a "
                     "floor of %.1f ms (ratio %.3f).\n",
                     worst->name.c_str(), worst->baud, worst->maxMs, worst->floorMs,
                     worst->maxMs / worst->floorMs);
    }
}

// Prints two columns per rate and a single allocation column at the end, which covers all rates
// together.
void PrintCpu(FILE* out, const std::vector<std::uint32_t>& rates,
              const std::map<std::uint32_t, std::vector<Row>>& native) {
    std::fprintf(out, "| export |");
    for (std::uint32_t baud : rates) {
        std::fprintf(out, " CPU ms %u | CPU/wall %u |", baud, baud);
    }
    std::fprintf(out, " heap allocations per call |\n|---|");
    for (std::size_t i = 0; i < rates.size(); ++i) {
        std::fprintf(out, "--:|--:|");
    }
    std::fprintf(out, "--:|\n");
    const auto& first = native.at(rates.front());
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::fprintf(out, "| `%s` |", first[i].name.c_str());
        // Collects the highest count over the rates: 3, 5 and 4 give 5.
        long allocations = 0;
        for (std::uint32_t baud : rates) {
            const Row& r = native.at(baud)[i];
            // CPU time as a share of the median wall time: 0.35 ms of 70 ms prints 0.50%. A zero
            // median prints 0.00% instead of dividing by zero.
            std::fprintf(out, " %.2f | %.2f%% |", r.cpuMs,
                         r.medianMs > 0 ? 100.0 * r.cpuMs / r.medianMs : 0.0);
            allocations = std::max(allocations, r.allocations);
        }
        std::fprintf(out, " %ld |\n", allocations);
    }
}

void PrintLoaded(FILE* out, const std::vector<Row>& loaded, const std::vector<std::uint32_t>& rates,
                 const std::map<std::uint32_t, std::vector<Row>>& native) {
    std::fprintf(out,
                 "| export | CPU per call, loaded image (µs) | wall, loaded image (µs) |"
                 " heap allocations per call |");
    for (std::uint32_t baud : rates) {
        std::fprintf(out, " with the card read at %u (ms) |", baud);
    }
    std::fprintf(out, "\n|---|--:|--:|--:|");
    for (std::size_t i = 0; i < rates.size(); ++i) {
        std::fprintf(out, "--:|");
    }
    std::fprintf(out, "\n");
    for (const Row& r : loaded) {
        // Rows hold milliseconds and the headings promise microseconds, so 0.012 ms prints as 12.
        std::fprintf(out, "| `%s` | %.0f | %.0f | %ld |", r.name.c_str(), r.cpuMs * 1000,
                     r.medianMs * 1000, r.allocations);
        for (std::uint32_t baud : rates) {
            // Looks the export up by name because the loaded list need not line up with the native
            // one. Without a match the cell shows 0.0; with several, the last one counts.
            double reader = 0;
            for (const Row& n : native.at(baud)) {
                if (n.name == r.name) {
                    reader = n.medianMs;
                }
            }
            std::fprintf(out, " %.1f |", reader);
        }
        std::fprintf(out, "\n");
    }
}

// These rows share one fixed rate, so the headings are constant and no loop over rates is needed.
void PrintWindows(FILE* out, const std::vector<Row>& rows) {
    std::fprintf(out,
                 "| export | exchanges | floor 115200 | median 115200 | ratio | min | max |"
                 " samples |\n|---|---|--:|--:|--:|--:|--:|--:|\n");
    for (const Row& r : rows) {
        std::fprintf(out, "| `%s` | %s | %.1f | %.1f | %s | %.1f | %.1f | %d |\n", r.name.c_str(),
                     r.exchanges.c_str(), r.floorMs, r.medianMs, RatioText(r.Ratio()).c_str(),
                     r.minMs, r.maxMs, r.samples);
    }
}

}  // namespace

// The latency section has to stay first, because the text before the loaded-image table refers
// back to "the first table". The stream is left open for the caller.
void WriteMarkdown(std::FILE* out, const Results& results) {
    std::fprintf(out,
                 "### End-to-end latency, native\n\n"
                 "Wall time of one call in ms, median of %d runs, the library linked in and the "
                 "simulator on a pty pacing the wire at the baud rate with a %.0f ms turnaround. "
                 "The floor is the sum of the exchanges' floors from the protocol alone; ratio = "
                 "median / floor (above 1.05 in bold). Getters and record functions run on an "
                 "unloaded image, so each reads the whole card first.\n\n",
                 results.reps, kTurnaroundMs);
    PrintLatency(out, results.rates, results.native);
    PrintWorstRun(out, results.rates, results.native);
    std::fprintf(
        out,
        "\n### CPU time and heap allocations, native\n\n"
        "User + system CPU time of the calling thread per call "
        "(CLOCK_THREAD_CPUTIME_ID; the simulator runs on a thread of its own), median of %d runs, "
        "and its share of the call's wall time. Heap allocations: operator new and "
        "malloc on the calling thread during the call, the most seen in one call.\n\n",
        results.reps);
    PrintCpu(out, results.rates, results.native);
    // The stated number of calls never drops below five: reps of 1 prints 5, reps of 20 prints 20.
    // The rate named is the last in the list, so the order of the rates matters here.
    std::fprintf(out,
                 "\n### Record functions: their own work next to the card read\n\n"
                 "On a loaded image the record functions make no reader exchange: what remains "
                 "is the decryption or the keyed checksum with its cipher key setup (median of "
                 "%d calls at %u baud). The last columns repeat their wall time on an unloaded "
                 "image from the first table.\n\n",
                 std::max(results.reps, 5), results.rates.back());
    PrintLoaded(out, results.loaded, results.rates, results.native);
    // Without Windows rows the heading goes too, so no empty table appears.
    if (!results.windows.empty()) {
        std::fprintf(
            out,
            "\n### End-to-end latency, Windows DLL under Wine\n\n"
            "TQCardReader.dll (mingw32 build) called by tqhost.exe under Wine, the "
            "simulator's pty as a Wine COM port, 115200 baud, %.0f ms turnaround; "
            "times are tqhost's `ms=` per call (QueryPerformanceCounter), %d sessions.\n\n",
            kTurnaroundMs, results.reps);
        PrintWindows(out, results.windows);
    }
}

// Writes a header line and then one line per export, with two columns per rate between the name
// and the Wine median. Throws a Failure if the file cannot be opened.
void WriteChart(const std::string& path, const Results& results) {
    const std::vector<std::uint32_t>& rates = results.rates;
    const std::map<std::uint32_t, std::vector<Row>>& native = results.native;
    const std::vector<Row>& windows = results.windows;
    // Mode "w" empties an existing file at once, so older chart data is gone even if a later
    // lookup throws.
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        throw Failure{"cannot write " + path};
    }
    std::fprintf(out, "export");
    for (std::uint32_t baud : rates) {
        std::fprintf(out, "\tfloor_%u\tmedian_%u", baud, baud);
    }
    std::fprintf(out, "\twine_115200\n");
    const auto& first = native.at(rates.front());
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::fprintf(out, "%s", first[i].name.c_str());
        for (std::uint32_t baud : rates) {
            const Row& r = native.at(baud)[i];
            std::fprintf(out, "\t%.2f\t%.2f", r.floorMs, r.medianMs);
        }
        // NaN marks "no Wine row of this name", which a 0 could not be told apart from a measured
        // time.
        double wine = std::nan("");
        for (const Row& w : windows) {
            if (w.name == first[i].name) {
                wine = w.medianMs;
            }
        }
        // NaN compares unequal even to itself, hence isnan. The word is written out because printf
        // may render a NaN as "nan" or "-nan", depending on the platform.
        if (std::isnan(wine)) {
            std::fprintf(out, "\tNaN\n");
        } else {
            std::fprintf(out, "\t%.2f\n", wine);
        }
    }
    std::fclose(out);
}

}  // namespace tq::bench
