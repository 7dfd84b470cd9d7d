#include "crypto/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "config/constants.h"

namespace tq {
namespace {

TEST(CardChecksum, NoBytesGiveZero) {
    const std::uint8_t byte = 0x5A;
    EXPECT_EQ(CardChecksum(nullptr, 0), 0U);
    EXPECT_EQ(CardChecksum(&byte, 0), 0U);
}

TEST(CardChecksum, OneByteIsTheTableStepFromAllOnes) {
    // state = 0xFFFFFFFF; one step gives (state >> 8) ^ T[(0xFF ^ b)]; the result is its NOT.
    for (int b : {0x00, 0x01, 0x7F, 0xFF}) {
        const auto byte = static_cast<std::uint8_t>(b);
        const std::uint32_t expected = ~(0x00FFFFFFU ^ config::ChecksumTable[0xFF ^ b]);
        EXPECT_EQ(CardChecksum(&byte, 1), expected) << "byte " << b;
    }
}

TEST(CardChecksum, DependsOnByteOrderAndReadsOnlyLengthBytes) {
    const std::uint8_t serial[] = {0x12, 0x34, 0x56, 0x78};
    const std::uint8_t reversed[] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_NE(CardChecksum(serial, 4), CardChecksum(reversed, 4));

    std::uint8_t longer[] = {0x12, 0x34, 0x56, 0x78, 0xAA};
    const std::uint32_t first = CardChecksum(longer, 4);
    longer[4] = 0x55;
    EXPECT_EQ(CardChecksum(longer, 4), first);
    EXPECT_EQ(CardChecksum(longer, 4), CardChecksum(serial, 4));
}

TEST(CardChecksum, DevelopmentTableGivesTheCheckValueOfItsPolynomial) {
#if !defined(TQ_DEVELOPMENT_DEPLOYMENT)
    GTEST_SKIP() << "pinned to the development deployment";
#else
    // The development table is the reflected CRC table of 0x82F63B78, whose published check
    // value over "123456789" is 0xE3069283.
    const std::uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(CardChecksum(text, 9), 0xE3069283U);
#endif
}

}  // namespace
}  // namespace tq
