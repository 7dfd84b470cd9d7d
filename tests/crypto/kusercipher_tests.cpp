#include "crypto/kusercipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "config/constants.h"
#include "crypto_test_util.h"

namespace tq {
namespace {

using test::Pattern;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWords = KUSERCIPHER::kStateWords;

std::vector<std::uint32_t> WorkingState(const KUSERCIPHER& c) {
    std::vector<std::uint32_t> words;
    for (int w = 0; w < kWords; ++w) {
        words.push_back(c.StateWord(w));
    }
    return words;
}

std::vector<std::uint32_t> SavedState(const KUSERCIPHER& c) {
    std::vector<std::uint32_t> words;
    for (int w = 0; w < kWords; ++w) {
        words.push_back(c.SavedStateWord(w));
    }
    return words;
}

std::vector<std::uint32_t> Words(const Bytes& block) {
    std::vector<std::uint32_t> words;
    for (std::size_t k = 0; k + 4 <= block.size(); k += 4) {
        words.push_back(static_cast<std::uint32_t>(block[k]) | (block[k + 1] << 8) |
                        (block[k + 2] << 16) | (static_cast<std::uint32_t>(block[k + 3]) << 24));
    }
    return words;
}

void Key(KUSERCIPHER& cipher, const Bytes& key, const std::uint8_t* iv) {
    cipher.SetKey(key.data(), static_cast<int>(key.size()), iv);
    ASSERT_EQ(cipher.Failed, 0);
}

TEST(ScopGenerator, ShortKeysAreStretchedFromEarlierBytes) {
    struct Case {
        Bytes key;
        Bytes expectedStart;  // first bytes of P after steps 2-4
    };
    const Case cases[] = {
        // P[n + m] = P[m] + P[m + 1]: with 1, 2 this runs like Fibonacci, mod 256.
        {{1, 2}, {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 121, 98, 219, 61}},
        // A one-byte key fills all of P with itself.
        {{7}, Bytes(48, 7)},
    };
    for (const Case& c : cases) {
        std::uint8_t p[48];
        KUSERCIPHER::InitGenerator(c.key.data(), static_cast<int>(c.key.size()), p);
        EXPECT_EQ(Bytes(p, p + c.expectedStart.size()), c.expectedStart);
    }
    // A zero key leaves P zero; zero coefficients become 1, 2, ..., 32 and X stays zero.
    std::uint8_t p[48];
    const std::uint8_t zero = 0;
    KUSERCIPHER::InitGenerator(&zero, 1, p);
    for (int b = 0; b < 32; ++b) {
        EXPECT_EQ(p[b], b + 1);
    }
    EXPECT_EQ(Bytes(p + 32, p + 48), Bytes(16, 0));
}

TEST(ScopGenerator, FullLengthKeyIsTakenAsIsExceptZeroCoefficients) {
    Bytes key = Pattern(48, 3);
    for (auto& b : key) {
        b = b == 0 ? 0x33 : b;
    }
    key[5] = 0;
    key[20] = 0;
    key[40] = 0;  // an X byte: never replaced
    std::uint8_t p[48];
    KUSERCIPHER::InitGenerator(key.data(), 48, p);
    Bytes expected = key;
    expected[5] = 1;
    expected[20] = 2;
    EXPECT_EQ(Bytes(p, p + 48), expected);

    // Bytes after the 48th are ignored.
    Bytes longer = key;
    longer.push_back(0x99);
    std::uint8_t q[48];
    KUSERCIPHER::InitGenerator(longer.data(), 49, q);
    EXPECT_EQ(Bytes(q, q + 48), expected);
}

void SetX(std::uint8_t* p, int m, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        p[32 + 4 * m + k] = static_cast<std::uint8_t>(value >> (8 * k));
    }
}

std::uint32_t GetX(const std::uint8_t* p, int m) {
    return static_cast<std::uint32_t>(p[32 + 4 * m]) | (p[33 + 4 * m] << 8) |
           (p[34 + 4 * m] << 16) | (static_cast<std::uint32_t>(p[35 + 4 * m]) << 24);
}

TEST(ScopGenerator, PolynomialStepHandWorkedCases) {
    struct Case {
        const char* what;
        std::uint8_t coefficients[32];
        std::uint32_t x[4];
        std::uint32_t out[4];
        std::uint32_t nextX[4];
    };
    const Case cases[] = {
        // m = 3 takes its low-half coefficients from P[28], P[33], P[38], P[43]; the last three
        // are X bytes (X0 byte 1, X1 byte 2, X2 byte 3), read as they were: xl = 2 gives
        // 1*8 + 2*4 + 3*2 + 1 = 23. Every other polynomial evaluates to 1.
        {"coefficients among the X bytes",
         {},
         {0x00000100, 0x00020000, 0x03000000, 0x00000002},
         {0x00010001, 0x00010001, 0x00010001, 0x00010017},
         {0, 0, 0, 0}},
        // m = 0 with xh = xl = 0x10: y1 = 2*0x10000 + 5*0x10 + 1 = 0x20051 (P0, P3) and
        // y2 = 3*0x10000 + 7*0x10 + 1 = 0x30071 (P4 and P19, five apart from P14, P9, P4).
        // out0 = 0x0051 << 16 | 0x0071; N0 = 0x0002 << 16 | 0x0003; N1..N3 = 0.
        {"high and low halves recombined",
         {2, 0, 0, 5, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
         {0x00100010, 0, 0, 0},
         {0x00510071, 0x00010001, 0x00010001, 0x00010001},
         {0x00000002, 0x00030000, 0, 0}},
    };
    for (const Case& c : cases) {
        std::uint8_t p[48] = {};
        std::memcpy(p, c.coefficients, 32);
        for (int m = 0; m < 4; ++m) {
            SetX(p, m, c.x[m]);
        }
        std::uint32_t out[4];
        KUSERCIPHER::PolynomialStep(p, out);
        for (int m = 0; m < 4; ++m) {
            EXPECT_EQ(out[m], c.out[m]) << c.what << ", out " << m;
            EXPECT_EQ(GetX(p, m), c.nextX[m]) << c.what << ", X " << m;
        }
        EXPECT_EQ(0, std::memcmp(p, c.coefficients, 32)) << "coefficients must not change";
    }
}

TEST(ScopKeySetup, ZeroKeyGivesTheDegenerateStateByHand) {
    // With P zero but for coefficients 1..32, X stays zero, so every step outputs 0x00010001
    // and s = 0x00010001: bit 0 of word 4 (already set), i starts at 0, j at 1.
    KUSERCIPHER cipher;
    const std::uint8_t zero = 0;
    cipher.SetKey(&zero, 1, config::SeedTable);
    const auto state = WorkingState(cipher);
    EXPECT_EQ(state[0], 0U);
    EXPECT_EQ(state[1], 1U);
    EXPECT_EQ(state[2], 0U);
    for (int w = 3; w <= 386; ++w) {
        ASSERT_EQ(state[static_cast<std::size_t>(w)], 0x00010001U) << "word " << w;
    }
    EXPECT_EQ(state[387], 0U);
    EXPECT_EQ(SavedState(cipher), state);
}

TEST(ScopKeySetup, EmptyKeyKeysLikeTheOneByteZeroKey) {
    KUSERCIPHER empty;
    empty.SetKey(nullptr, 0, config::SeedTable);
    KUSERCIPHER negative;
    negative.SetKey(config::DefaultScopKey, -5, config::SeedTable);
    KUSERCIPHER zeroByte;
    const std::uint8_t zero = 0;
    zeroByte.SetKey(&zero, 1, config::SeedTable);
    EXPECT_EQ(WorkingState(empty), WorkingState(zeroByte));
    EXPECT_EQ(WorkingState(negative), WorkingState(zeroByte));
    EXPECT_EQ(SavedState(empty), SavedState(zeroByte));
}

TEST(ScopBlock, ZeroKeyStreamByHandShowsPerBlockRestartOfTheIndices) {
    // Block 1 (i = 0, j = 1, t = 1): t1 = B[3k], t2 = B[3k + 2] (B[1], B[2] for k = 0), all
    // 0x00010001, so every word gets 0x00020002; B[3k + 2] becomes 0x00020002.
    // Block 2 starts again at i = 0, j = 1, t = 1 but sees those writes: k = 0 reads B[1] and
    // B[2] = 0x00020002 (stream 0x00030003, then j = 4, t = 3); k = 1 reads B[4] and B[7]
    // (0x00020002); from k = 2 on t1 = B[3k + 2] was written by block 1 and t2 = B[3k + 4]
    // was not (0x00030003).
    KUSERCIPHER cipher;
    const std::uint8_t zero = 0;
    Key(cipher, {zero}, config::SeedTable);
    Bytes block(128, 0);
    cipher.EncryptBlock(block.data());
    EXPECT_EQ(Words(block), std::vector<std::uint32_t>(32, 0x00020002U));
    EXPECT_EQ(cipher.StateWord(132 + 2), 0x00020002U);
    EXPECT_EQ(cipher.StateWord(132 + 95), 0x00020002U);
    EXPECT_EQ(cipher.StateWord(132 + 96), 0x00010001U);

    Bytes second(128, 0);
    cipher.EncryptBlock(second.data());
    std::vector<std::uint32_t> expected(32, 0x00030003U);
    expected[1] = 0x00020002U;
    EXPECT_EQ(Words(second), expected);

    // Decryption walks the same stream and changes the state the same way.
    cipher.Reset();
    cipher.DecryptBlock(block.data());
    cipher.DecryptBlock(second.data());
    EXPECT_EQ(block, Bytes(128, 0));
    EXPECT_EQ(second, Bytes(128, 0));
}

TEST(ScopBlock, ResetRestoresTheSavedStateAfterEveryCall) {
    KUSERCIPHER cipher;
    const auto saved = SavedState(cipher);
    EXPECT_EQ(WorkingState(cipher), saved);
    auto data = Pattern(300, 8);
    Bytes block(data.begin(), data.begin() + 128);
    cipher.EncryptBlock(block.data());
    EXPECT_NE(WorkingState(cipher), saved);
    cipher.Reset();
    EXPECT_EQ(WorkingState(cipher), saved);

    for (int length : {1, 128, 255, 300}) {
        cipher.EncodeBytes(data.data(), data.data(), length);
        EXPECT_EQ(WorkingState(cipher), saved) << length;
        cipher.DecodeBytes(data.data(), data.data(), length);
        EXPECT_EQ(WorkingState(cipher), saved) << length;
    }
    EXPECT_EQ(SavedState(cipher), saved);
}

TEST(ScopKeySetup, KeyIsCutAt48BytesAndEveryByteCounts) {
    const auto key = Pattern(60, 21);
    KUSERCIPHER at48;
    Key(at48, Bytes(key.begin(), key.begin() + 48), config::SeedTable);
    KUSERCIPHER at60;
    Key(at60, key, config::SeedTable);
    EXPECT_EQ(WorkingState(at60), WorkingState(at48));

    auto changed = Bytes(key.begin(), key.begin() + 48);
    changed[47] ^= 1;  // an X byte
    KUSERCIPHER other;
    Key(other, changed, config::SeedTable);
    EXPECT_NE(WorkingState(other), WorkingState(at48));
}

TEST(ScopKeySetup, DefaultConstructorUsesTheDefaultKeyAndSeedTableVector) {
    KUSERCIPHER byDefault;
    KUSERCIPHER explicitly;
    Key(explicitly, Bytes(config::DefaultScopKey, config::DefaultScopKey + 48), config::SeedTable);
    EXPECT_EQ(WorkingState(byDefault), WorkingState(explicitly));
    EXPECT_EQ(0, std::memcmp(byDefault.InitialVector, config::SeedTable, 128));
    EXPECT_EQ(0, std::memcmp(byDefault.Feedback, config::SeedTable, 128));
    EXPECT_EQ(byDefault.BlockLength, 128);
    EXPECT_EQ(byDefault.MaxKeyLength, 48);
    EXPECT_EQ(byDefault.ScheduleSize, 3104);
}

TEST(ScopKeySetup, WithoutAnInitialVectorEveryCallStillStartsFromTheSavedState) {
    // The initial vector is made by one EncryptBlock of 0xFF bytes; that block must not leave
    // the first call on a different stream from the ones after it.
    KUSERCIPHER reference;
    Bytes expectedIv(128, 0xFF);
    reference.EncryptBlock(expectedIv.data());

    KUSERCIPHER cipher;
    Key(cipher, Bytes(config::DefaultScopKey, config::DefaultScopKey + 48), nullptr);
    EXPECT_EQ(Bytes(cipher.InitialVector, cipher.InitialVector + 128), expectedIv);
    EXPECT_EQ(WorkingState(cipher), SavedState(cipher));

    const auto plain = Pattern(255, 4);
    Bytes first(255);
    Bytes second(255);
    cipher.EncodeBytes(plain.data(), first.data(), 255);
    cipher.EncodeBytes(plain.data(), second.data(), 255);
    EXPECT_EQ(first, second);
    Bytes back(255);
    cipher.DecodeBytes(first.data(), back.data(), 255);
    EXPECT_EQ(back, plain);
}

TEST(ScopBlock, DataOneBodyIsOneBlockAndA127ByteTail) {
    // 255 bytes: bytes 0-127 are the block, 128-254 the tail; the block output does not depend
    // on the tail, and a tail change stays in its own byte.
    KUSERCIPHER cipher;
    const auto body = Pattern(255, 6);
    Bytes coded(255);
    cipher.EncodeBytes(body.data(), coded.data(), 255);
    auto changed = body;
    changed[200] ^= 0x40;
    Bytes coded2(255);
    cipher.EncodeBytes(changed.data(), coded2.data(), 255);
    for (std::size_t k = 0; k < 255; ++k) {
        EXPECT_EQ(coded2[k], k == 200 ? coded[k] ^ 0x40 : coded[k]) << k;
    }
}

}  // namespace
}  // namespace tq
