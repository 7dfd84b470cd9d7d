// The protocol floors the benchmarks compare against, worked out by hand
// from the frame lengths, the pauses and the wire time (10 bits a byte).

#include <gtest/gtest.h>

#include "protocol_floor.h"

namespace tq::bench {
namespace {

constexpr double kTurnaround = 2.0;

struct FloorCase {
    const char* what;
    Exchange exchange;
    std::uint32_t baud;
    double floorMs;
};

TEST(ProtocolFloor, Exchanges) {
    const FloorCase cases[] = {
        // Answer complete long before the 20 ms poll: poll + 50 ms silence.
        {"probe at 115200", exchanges::kProbe, 115200, 70.0},
        // 1029 bytes outlast the first 50 ms poll: last byte (4 + 2 ms + 1029
        // bytes of wire) + 50 ms.
        {"card read at 9600", exchanges::kWholeCardRead, 9600,
         4 * 10000.0 / 9600 + 2 + 1029 * 10000.0 / 9600 + 50},
        {"card read at 115200", exchanges::kWholeCardRead, 115200,
         4 * 10000.0 / 115200 + 2 + 1029 * 10000.0 / 115200 + 50},
        // A 21-byte request keeps the first byte back until after the second
        // poll (24.9 ms): the third poll at 40 ms sees it.
        {"block write at 9600", exchanges::kWriteBlock, 9600, 90.0},
        // The 21-byte answer is still arriving at the 20 ms poll.
        {"block read at 9600", exchanges::kReadBlock, 9600,
         5 * 10000.0 / 9600 + 2 + 21 * 10000.0 / 9600 + 50},
        // The 100 ms pause covers the request's 72 ms of wire time.
        {"chunk at 9600", exchanges::kChunk0, 9600, 150.0},
        // At 2400 baud it does not: the first byte comes at 293.7 ms, seen by
        // the poll at 300 (100 + 4 × 50); the answer ends at 310.3 ms.
        {"chunk at 2400", exchanges::kChunk, 2400,
         69 * 10000.0 / 2400 + 2 + 5 * 10000.0 / 2400 + 50},
        {"beep at 19200", exchanges::kBeep, 19200, 370.0},
    };
    for (const FloorCase& c : cases) {
        EXPECT_NEAR(ExchangeFloorMs(c.exchange, c.baud, kTurnaround), c.floorMs, 1e-9) << c.what;
    }
}

TEST(ProtocolFloor, ExportsSumTheirExchanges) {
    EXPECT_NEAR(FloorMs(exchanges::Open(), 9600, kTurnaround), 70.0 + 3 * 370.0, 1e-9);
    // Serial, two header blocks, then 16 chunks of 150 ms each.
    const double block = 5 * 10000.0 / 9600 + 2 + 21 * 10000.0 / 9600 + 50;
    EXPECT_NEAR(FloorMs(exchanges::WriteCard(), 9600, kTurnaround), 70.0 + 2 * block + 16 * 150.0,
                1e-9);
    EXPECT_NEAR(FloorMs(exchanges::WriteCard(), 115200, kTurnaround), 3 * 70.0 + 16 * 150.0, 1e-9);
    EXPECT_NEAR(FloorMs(exchanges::WriteBlocks(2), 115200, kTurnaround), 140.0, 1e-9);
}

}  // namespace
}  // namespace tq::bench
