// The serial link over a pty against the simulator: how long after the last
// byte a read returns, and the wall time of a probe exchange and of a
// whole-card read next to the floor the protocol itself sets (its pauses,
// the reader's turnaround, the wire time both ways and the 50 ms
// end-of-frame silence).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "link/reader.h"
#include "link/serial_port.h"
#include "link/transfers.h"
#include "tqsim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTurnaroundMs = 2.0;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double WireMs(std::size_t bytes, std::uint32_t baud) {
    return bytes * 10.0 * 1000.0 / baud;
}

// The first poll that sees input comes at the first multiple of the pause
// at or after the first byte; the read then ends 50 ms after the last byte.
double ExchangeFloorMs(std::size_t request, std::size_t response, std::uint32_t baud,
                       double pollPauseMs) {
    const double firstByte = WireMs(request, baud) + kTurnaroundMs + WireMs(1, baud);
    const double lastByte = WireMs(request, baud) + kTurnaroundMs + WireMs(response, baud);
    const double firstPoll = std::ceil(firstByte / pollPauseMs) * pollPauseMs;
    return std::max(firstPoll, lastByte) + 50.0;
}

// A simulator on a pty with the library's port 1 open on it.
struct Link {
    tq::sim::Simulator sim;
    explicit Link(std::uint32_t baud) : sim(Options(baud)) {
        sim.Start();
        sim.InsertCard(tq::sim::BlankCard());
        setenv("TQCARD_COM1", sim.SlavePath().c_str(), 1);
        tq::CurrentPort = 0;
        tq::OpenPort(baud);
        tq::BoundReader = &tq::ReaderObject;
    }
    ~Link() {
        tq::ClosePort(1);
        sim.Stop();
    }
    static tq::sim::Options Options(std::uint32_t baud) {
        tq::sim::Options options;
        options.baud = baud;
        options.turnaround = std::chrono::microseconds(static_cast<long>(kTurnaroundMs * 1000));
        return options;
    }
    // When the simulator wrote the last byte of its last answer.
    Clock::time_point LastAnswerByte() const {
        const auto log = sim.Log();
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            if (it->kind == tq::sim::WireRecord::Kind::kResponse) {
                return it->last;
            }
        }
        return Clock::time_point{};
    }
};

void BM_ReadPortEndsAfterSilence(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    Link link(baud);
    double lateSum = 0;
    double lateMax = 0;
    int runs = 0;
    for (auto _ : state) {
        const std::uint8_t probe[4] = {0xAA, 0x01, 0xE0, 0xE0};
        tq::ReaderObject.WritePort(probe, 4);
        while (tq::ReaderObject.BytesQueued() == 0) {
            tq::SleepMs(1);
        }
        std::uint8_t buffer[100];
        const auto start = Clock::now();
        tq::ReaderObject.ReadPort(buffer, sizeof buffer);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        const double late = Ms(end - link.LastAnswerByte());
        lateSum += late;
        lateMax = std::max(lateMax, late);
        ++runs;
    }
    state.counters["after_last_byte_ms"] = lateSum / runs;
    state.counters["max_after_last_byte_ms"] = lateMax;
    state.counters["target_ms"] = 50.0;
}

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
        if (result != 240) {
            state.SkipWithError("probe failed");
            break;
        }
    }
    const double floorMs = ExchangeFloorMs(4, 5, baud, 20.0);
    state.counters["floor_ms"] = floorMs;
    state.counters["ratio"] = runs > 0 ? totalMs / runs / floorMs : 0;
}

void BM_WholeCardRead(benchmark::State& state) {
    const auto baud = static_cast<std::uint32_t>(state.range(0));
    Link link(baud);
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
    const double floorMs = ExchangeFloorMs(4, 1029, baud, 50.0);
    state.counters["floor_ms"] = floorMs;
    state.counters["ratio"] = runs > 0 ? totalMs / runs / floorMs : 0;
}

BENCHMARK(BM_ReadPortEndsAfterSilence)
    ->Arg(9600)
    ->Arg(115200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_ProbeExchange)
    ->Arg(9600)
    ->Arg(19200)
    ->Arg(115200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_WholeCardRead)
    ->Arg(9600)
    ->Arg(19200)
    ->Arg(115200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
