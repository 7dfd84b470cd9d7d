// The serial link over a pty against the simulator: how long after the last
// byte a read returns, and the wall time of a probe exchange and of a
// whole-card read next to the floor the protocol itself sets (its pauses,
// the reader's turnaround, the wire time both ways and the 50 ms
// end-of-frame silence).
//
// --quick runs one iteration of each at 115200 baud; other arguments go to
// Google Benchmark.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "link/reader.h"
#include "link/serial_port.h"
#include "link/transfers.h"
#include "protocol_floor.h"
#include "tqsim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
// Sets the simulator's delay and also enters the floors, so measured time and floor rest on the
// same turnaround.
constexpr double kTurnaroundMs = 2.0;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A simulator on a pty with the library's port 1 open on it.
struct Link {
    tq::sim::Simulator sim;
    // The order is fixed: the simulator must be running before its pty path can go into
    // TQCARD_COM1, and the variable must be set before the port is opened.
    explicit Link(std::uint32_t baud) : sim(Options(baud)) {
        sim.Start();
        sim.InsertCard(tq::sim::BlankCard());
        setenv("TQCARD_COM1", sim.SlavePath().c_str(), 1);
        tq::CurrentPort = 0;
        tq::OpenPort(baud);
        tq::BoundReader = &tq::ReaderObject;
    }
    ~Link() {
        // The library lets go of the port first, while the simulator still serves the other end.
        tq::ClosePort(1);
        sim.Stop();
    }
    static tq::sim::Options Options(std::uint32_t baud) {
        tq::sim::Options options;
        options.baud = baud;
        // The microseconds count is an integer, so scaling comes before the cast: 2.0 ms becomes
        // 2000, and half a millisecond would become 500 instead of 0.
        options.turnaround = std::chrono::microseconds(static_cast<long>(kTurnaroundMs * 1000));
        return options;
    }
    // When the simulator wrote the last byte of its last answer.
    Clock::time_point LastAnswerByte() const {
        const auto log = sim.Log();
        // Walks backwards because the newest record is last and may be something other than a
        // response.
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            if (it->kind == tq::sim::WireRecord::Kind::kResponse) {
                return it->last;
            }
        }
        // With no answer logged this is the clock's epoch, so a lateness computed from it means
        // nothing. Call it after an answer has arrived.
        return Clock::time_point{};
    }
};

// Times the read alone, not the whole exchange, and also reports how long after the answer's last
// byte the read came back.
void BM_ReadPortEndsAfterSilence(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    Link link(baud);
    double lateSum = 0;
    double lateMax = 0;
    int runs = 0;
    for (auto _ : state) {
        const std::uint8_t probe[4] = {0xAA, 0x01, 0xE0, 0xE0};
        tq::ReaderObject.WritePort(probe, 4);
        // Waits until input is queued, so the reader's turnaround stays outside the timed part.
        // The loop has no time limit.
        while (tq::ReaderObject.BytesQueued() == 0) {
            tq::SleepMs(1);
        }
        std::uint8_t buffer[100];
        const auto start = Clock::now();
        tq::ReaderObject.ReadPort(buffer, sizeof buffer);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // Both instants come from the steady clock in one process, so they can be subtracted. A
        // result of 52 ms means 2 ms beyond the 50 ms target.
        const double late = Ms(end - link.LastAnswerByte());
        lateSum += late;
        lateMax = std::max(lateMax, late);
        ++runs;
    }
    state.counters["after_last_byte_ms"] = lateSum / runs;
    state.counters["max_after_last_byte_ms"] = lateMax;
    state.counters["target_ms"] = 50.0;
}

// Compares the mean wall time with the protocol floor. At 115200 baud the answer starts after
// about 2.4 ms, the poll at 20 ms sees it and 50 ms of silence follow: a floor of 70 ms, so a mean
// of 71.4 ms gives 1.02.
void BM_ProbeExchange(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    Link link(baud);
    double totalMs = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const tq::ReaderResult result = tq::ReaderObject.ProbeReader();
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        totalMs += Ms(elapsed);
        ++runs;
        // Any other result fails the benchmark. SkipWithError does not leave the loop by itself,
        // hence the break.
        if (result != 240) {
            state.SkipWithError("probe failed");
            break;
        }
    }
    const double floorMs =
        tq::bench::ExchangeFloorMs(tq::bench::exchanges::kProbe, baud, kTurnaroundMs);
    state.counters["floor_ms"] = floorMs;
    state.counters["ratio"] = runs > 0 ? totalMs / runs / floorMs : 0;
}

// Here the wire time sets the floor: at 115200 baud the last byte comes at about 91.7 ms, after
// the first poll at 50 ms, so the floor is about 141.7 ms.
void BM_WholeCardRead(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    Link link(baud);
    // Larger than the 1029-byte response frame, and reused by each iteration.
    std::uint8_t image[1100];
    double totalMs = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const tq::ReaderResult result = tq::ReadWholeCard(image);
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        totalMs += Ms(elapsed);
        ++runs;
        if (result != 240) {
            state.SkipWithError("whole-card read failed");
            break;
        }
    }
    const double floorMs =
        tq::bench::ExchangeFloorMs(tq::bench::exchanges::kWholeCardRead, baud, kTurnaroundMs);
    state.counters["floor_ms"] = floorMs;
    state.counters["ratio"] = runs > 0 ? totalMs / runs / floorMs : 0;
}

}  // namespace

// Takes --quick out of the arguments before Google Benchmark parses them, then registers the
// benchmarks and runs them.
int main(int argc, char** argv) {
    bool quick = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            // Compacts argv in place. kept never passes i, so no unread argument is overwritten,
            // and starting at 1 preserves the program name.
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    const std::vector<long> rates =
        quick ? std::vector<long>{115200} : std::vector<long>{9600, 19200, 115200};
    // Registers one benchmark per rate. Without allRates the 19200 run is dropped, leaving 9600
    // and 115200.
    const auto add = [&](const char* name, void (*function)(benchmark::State&), int iterations,
                         bool allRates) {
        for (long baud : rates) {
            if (!allRates && baud == 19200) {
                continue;
            }
            // UseManualTime makes the reported time the one passed to SetIterationTime, which
            // excludes the set-up inside the loop. The fixed iteration count stops the library
            // from choosing its own.
            benchmark::RegisterBenchmark(name, function)
                ->Arg(baud)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(quick ? 1 : iterations);
        }
    };
    add("BM_ReadPortEndsAfterSilence", BM_ReadPortEndsAfterSilence, 10, false);
    add("BM_ProbeExchange", BM_ProbeExchange, 10, true);
    add("BM_WholeCardRead", BM_WholeCardRead, 5, true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
