// The trailers as the card layer sees them: where they are, their key A and
// the deployment's header cipher.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "card/card_format.h"
#include "card/issuing.h"
#include "card/layout.h"
#include "config/constants.h"
#include "crypto/ksyscipher.h"

namespace tq {
namespace {

// next counts the trailers met so far and so equals the number of the current sector: block 3
// belongs to sector 0, block 7 to sector 1. The ASSERT keeps it inside the table before it is used
// as an index.
TEST(Trailers, AreTheLastBlockOfEachSector) {
    int next = 0;
    for (int block = 0; block < kBlockCount; ++block) {
        const bool trailer = block % 4 == 3;
        EXPECT_EQ(IsTrailerBlock(block), trailer) << block;
        if (trailer) {
            ASSERT_LT(next, kSectorCount);
            EXPECT_EQ(kTrailerBlocks[static_cast<std::size_t>(next)], block);
            EXPECT_EQ(TrailerBlockOfSector(next), block);
            ++next;
        }
    }
    EXPECT_EQ(next, kSectorCount);
}

// All six bytes must match for Deployment, six zeros mean Unread, and anything else is Foreign.
// The 0xEE fill behind the key must not influence the answer.
TEST(TrailerKeyA, TellsTheDeploymentsKeyFromZerosAndAnyOther) {
    std::uint8_t trailer[kBlockBytes];
    std::memset(trailer, 0xEE, sizeof trailer);
    std::memcpy(trailer + kTrailerKeyA, config::SectorKeyA, 6);
    EXPECT_EQ(TrailerKeyAState(trailer), KeyAState::Deployment);

    // One bit is flipped in one byte at a time, always in a fresh copy, so a comparison that
    // skipped a byte would be noticed.
    for (int i = 0; i < 6; ++i) {
        std::uint8_t other[kBlockBytes];
        std::memcpy(other, trailer, sizeof other);
        other[kTrailerKeyA + i] ^= 0x01;
        EXPECT_EQ(TrailerKeyAState(other), KeyAState::Foreign) << "byte " << i;
    }

    std::memset(trailer + kTrailerKeyA, 0, 6);
    EXPECT_EQ(TrailerKeyAState(trailer), KeyAState::Unread);
    // Only key A counts: the bytes after it play no part.
    std::memset(trailer + 6, 0, kBlockBytes - 6);
    EXPECT_EQ(TrailerKeyAState(trailer), KeyAState::Unread);
}

TEST(PutSectorKeyA, ChangesKeyAOfEveryTrailerAndNothingElse) {
    std::array<std::uint8_t, kCardBytes> card{};
    for (std::size_t i = 0; i < card.size(); ++i) {
        // Stepping by 7, an odd number, repeats no value within 256 bytes, so bytes moved within
        // or between neighbouring blocks show up as changes.
        card[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    const std::array<std::uint8_t, kCardBytes> before = card;
    PutSectorKeyA(card.data());
    for (int block = 0; block < kBlockCount; ++block) {
        const std::uint8_t* now = card.data() + kBlockBytes * block;
        const std::uint8_t* was = before.data() + kBlockBytes * block;
        if (IsTrailerBlock(block)) {
            EXPECT_EQ(TrailerKeyAState(now), KeyAState::Deployment) << block;
            EXPECT_EQ(std::memcmp(now + 6, was + 6, kBlockBytes - 6), 0) << block;
        } else {
            EXPECT_EQ(std::memcmp(now, was, kBlockBytes), 0) << block;
        }
    }
}

// Issuing and reading each get at the header key on their own; this round trip shows that they
// agree on the key and on where the two bounds lie.
TEST(HeaderCipher, DecodesTheHeadersTheDeploymentIssues) {
    std::uint8_t stored[kHeaderBytes];
    ASSERT_TRUE(issuing::BuildStoredHeader(1000, 2000, stored));
    const auto cipher = MakeHeaderCipher();
    ASSERT_NE(cipher, nullptr);
    std::uint8_t plain[kHeaderBytes];
    ASSERT_TRUE(DecodeStoredHeader(cipher.get(), stored, plain));
    EXPECT_TRUE(HeaderAccepts(plain, 1500));
    EXPECT_EQ(LoadU32(plain), 1000U);
    EXPECT_EQ(LoadU32(plain + 4), 2000U);

    // A cipher of another key text does not: the key is the deployment's.
    KSYSCIPHER other("not the header key text");
    // Decoding with a wrong key still reports success, since it merely yields different bytes. It
    // is HeaderAccepts that turns them down, so a caller must not take the decode result as proof
    // of the key.
    ASSERT_TRUE(DecodeStoredHeader(&other, stored, plain));
    EXPECT_FALSE(HeaderAccepts(plain, 1500));
}

}  // namespace
}  // namespace tq
