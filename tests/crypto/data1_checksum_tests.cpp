/*
 * Checks Data1Checksum against its definition: CardChecksum taken over a copy of the input that a
 * default-constructed KUSERCIPHER has encoded. The other tests cover empty input, sensitivity to
 * single bytes and to the length, and the limit of kData1ChecksumMaxBytes. Inputs come from
 * Pattern, so a failure repeats on each run.
 */
#include "crypto/data1_checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/checksum.h"
#include "crypto/kusercipher.h"
#include "crypto_test_util.h"

namespace tq {
namespace {

using test::Pattern;
using Bytes = std::vector<std::uint8_t>;

TEST(Data1Checksum, NoBytesGiveZero) {
    const std::uint8_t byte = 1;
    EXPECT_EQ(Data1Checksum(&byte, 0), 0U);
    // A null pointer is allowed when the length is zero.
    EXPECT_EQ(Data1Checksum(nullptr, 0), 0U);
}

TEST(Data1Checksum, IsTheCardChecksumOfTheScopEncodedCopy) {
    const auto body = Pattern(255, 11);
    const auto before = body;
    KUSERCIPHER cipher;
    Bytes coded(255);
    cipher.EncodeBytes(body.data(), coded.data(), 255);
    EXPECT_EQ(Data1Checksum(body.data(), 255), CardChecksum(coded.data(), 255));
    // Shows that the encoding step really affects the result.
    EXPECT_NE(Data1Checksum(body.data(), 255), CardChecksum(body.data(), 255));
    EXPECT_EQ(body, before) << "the caller's bytes must not change";
}

TEST(Data1Checksum, EveryCoveredByteCounts) {
    const auto body = Pattern(255, 12);
    const std::uint32_t base = Data1Checksum(body.data(), 255);
    for (std::size_t k : {0U, 127U, 128U, 200U, 254U}) {
        auto changed = body;
        changed[k] ^= 0x01;
        EXPECT_NE(Data1Checksum(changed.data(), 255), base) << "byte " << k;
    }
    EXPECT_NE(Data1Checksum(body.data(), 254), base);
}

TEST(Data1Checksum, LongerInputIsClampedToTheWorkBuffer) {
    auto bytes = Pattern(3000, 13);
    const std::uint32_t atMax = Data1Checksum(bytes.data(), kData1ChecksumMaxBytes);
    EXPECT_EQ(Data1Checksum(bytes.data(), kData1ChecksumMaxBytes + 1), atMax);
    bytes[kData1ChecksumMaxBytes] ^= 0xFF;  // beyond the limit: not read
    EXPECT_EQ(Data1Checksum(bytes.data(), 3000), atMax);
    // A length far past the 3000-byte vector works only because the clamp comes before the bytes
    // are read.
    EXPECT_EQ(Data1Checksum(bytes.data(), 0xFFFFFFFFU), atMax);
}

}  // namespace
}  // namespace tq
