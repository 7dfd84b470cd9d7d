// Costs of the card-integrity code: checksum throughput, cipher key setup, chaining-mode
// throughput and the keyed data-1 checksum that sets up a fresh SCOP cipher on every call.
//
// --quick gives each benchmark a minimal time (one short run); other
// arguments go to Google Benchmark.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "config/constants.h"
#include "crypto/checksum.h"
#include "crypto/data1_checksum.h"
#include "crypto/ksyscipher.h"
#include "crypto/kusercipher.h"
#include "quick_main.h"

namespace {

// Gives the same bytes on every run: 7, 138, then 269 cut to 13. As 131 is odd, the pattern
// repeats only after 256 bytes.
std::vector<std::uint8_t> Filler(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t k = 0; k < length; ++k) {
        bytes[k] = static_cast<std::uint8_t>(k * 131 + 7);
    }
    return bytes;
}

void BM_CardChecksum(benchmark::State& state) {
    const auto bytes = Filler(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Marks the result as used, so the compiler cannot drop the call.
        benchmark::DoNotOptimize(
            tq::CardChecksum(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CardChecksum)->Arg(8)->Arg(206)->Arg(4096);

void BM_FrogKeySetup(benchmark::State& state) {
    for (auto _ : state) {
        // Built inside the loop because the construction is what is timed.
        tq::KSYSCIPHER cipher(tq::config::HeaderKeyText);
        benchmark::DoNotOptimize(cipher.Schedule[0]);
    }
}
BENCHMARK(BM_FrogKeySetup)->Unit(benchmark::kMicrosecond);

void BM_FrogEncodeBytes(benchmark::State& state) {
    tq::KSYSCIPHER cipher(tq::config::PersonInfoKeyText);
    auto bytes = Filler(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Encodes in place, so each pass takes the previous output as its input; the length, and
        // so the byte count reported below, stays the same.
        cipher.EncodeBytes(bytes.data(), bytes.data(), static_cast<int>(bytes.size()));
        // Makes the compiler treat the buffer as read, so the writes are kept.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrogEncodeBytes)->Arg(12)->Arg(206)->Arg(4096);

void BM_ScopKeySetup(benchmark::State& state) {
    for (auto _ : state) {
        tq::KUSERCIPHER cipher;
        benchmark::DoNotOptimize(cipher.Schedule[0]);
    }
}
BENCHMARK(BM_ScopKeySetup)->Unit(benchmark::kMicrosecond);

void BM_Data1Checksum(benchmark::State& state) {
    // Filled once outside the loop, so only the checksum is timed; its size must match the 255
    // passed below.
    const auto body = Filler(255);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tq::Data1Checksum(body.data(), 255));
    }
}
BENCHMARK(BM_Data1Checksum)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The BENCHMARK macros register their functions during static initialisation, so no list has
    // to be passed here.
    return tq::bench::RunBenchmarks(argc, argv);
}
