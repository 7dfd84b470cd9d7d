/*
 * Tests the chaining that KCIPHER puts around the block operations of its subclasses, and the
 * XorBytes helper. ToyCipher supplies a block operation simple enough to work out by hand and
 * counts its calls, while ModelEncode computes the expected output separately. The rules checked
 * are that each call starts from the initial vector again, that bytes past the length stay
 * untouched, and that in-place and shifted buffers give the same bytes as separate ones.
 */
#include "crypto/kcipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto_test_util.h"

namespace tq {
namespace {

using test::Pattern;

// An 8-byte toy cipher that makes the chaining mode visible: E adds k+1 to byte k, which does
// not commute with XOR, so mixing up the order of XOR and E shows in the output.
class ToyCipher : public KCIPHER {
  public:
    static constexpr int kBlock = 8;
    explicit ToyCipher(const std::uint8_t* iv) : KCIPHER(kBlock, 16, 16) {
        // SetKey is virtual, so it is called here, where ToyCipher's version is already in force;
        // a call from the base constructor would not reach it.
        if (!Failed) {
            SetKey(nullptr, 0, iv);
        }
    }
    void SetParameters() override {}
    void EncryptBlock(std::uint8_t* block) override {
        ++encryptCalls;
        for (int k = 0; k < kBlock; ++k) {
            // The cast wraps modulo 256, so 0xFF at k = 0 becomes 0x00, and DecryptBlock subtracts
            // its way back.
            block[k] = static_cast<std::uint8_t>(block[k] + k + 1);
        }
    }
    void DecryptBlock(std::uint8_t* block) override {
        ++decryptCalls;
        for (int k = 0; k < kBlock; ++k) {
            block[k] = static_cast<std::uint8_t>(block[k] - k - 1);
        }
    }
    void SetKey(const std::uint8_t* key, int keyLength, const std::uint8_t* iv) override {
        if (BeginSetKey(key, keyLength) >= 0) {
            FinishSetKey(iv);
        }
    }
    // Set-up with a given vector makes no block calls, so both counters are still 0 when a test
    // starts encoding.
    int encryptCalls = 0;
    int decryptCalls = 0;
};

// The mode written out from its definition: C = E(P ^ F), F' = F ^ C, tail ^ E(F).
std::vector<std::uint8_t> ModelEncode(const std::vector<std::uint8_t>& plain,
                                      const std::uint8_t* iv) {
    constexpr int L = ToyCipher::kBlock;
    std::uint8_t f[L];
    std::memcpy(f, iv, L);
    std::vector<std::uint8_t> out(plain.size());
    std::size_t pos = 0;
    for (; pos + L <= plain.size(); pos += L) {
        for (int k = 0; k < L; ++k) {
            // With plain 0x00 and f 0x10 at k = 0 the output is 0x11, and f becomes 0x10 ^ 0x11 =
            // 0x01. The feedback thus gathers all earlier cipher blocks, not just the last.
            out[pos + k] = static_cast<std::uint8_t>((plain[pos + k] ^ f[k]) + k + 1);
            f[k] ^= out[pos + k];
        }
    }
    // A short tail is XORed with the encrypted feedback, so it keeps its length and needs no
    // padding.
    for (std::size_t k = 0; pos + k < plain.size(); ++k) {
        out[pos + k] = static_cast<std::uint8_t>(plain[pos + k] ^ (f[k] + k + 1));
    }
    return out;
}

const std::uint8_t kToyIv[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

TEST(XorBytes, MatchesBytewiseXorForEveryCountAndAlignment) {
    const auto a = Pattern(40, 1);
    const auto b = Pattern(40, 2);
    for (int offset = 0; offset < 4; ++offset) {
        for (int count = -1; count <= 35; ++count) {
            std::vector<std::uint8_t> dst(40, 0xEE);
            // dst and a start at offset while b starts at 3 - offset, so the two starts always
            // differ. At offset 1 they are 1 and 2, and dst[5] is a[5] ^ b[6].
            XorBytes(dst.data() + offset, a.data() + offset, b.data() + 3 - offset % 4, count);
            for (int k = 0; k < 40; ++k) {
                const bool inside = k >= offset && k < offset + count;
                const std::uint8_t expected =
                    inside ? static_cast<std::uint8_t>(a[k] ^ b[k - offset + 3 - offset % 4])
                           : 0xEE;
                ASSERT_EQ(dst[k], expected) << "offset " << offset << " count " << count;
            }
        }
    }
}

TEST(XorBytes, DestinationMayBeEitherSource) {
    const auto a = Pattern(13, 3);
    const auto b = Pattern(13, 4);
    auto intoA = a;
    XorBytes(intoA.data(), intoA.data(), b.data(), 13);
    auto intoB = b;
    XorBytes(intoB.data(), a.data(), intoB.data(), 13);
    for (int k = 0; k < 13; ++k) {
        EXPECT_EQ(intoA[k], a[k] ^ b[k]);
        EXPECT_EQ(intoB[k], a[k] ^ b[k]);
    }
}

TEST(ChainingMode, EncodeFollowsTheAccumulatingFeedbackDefinition) {
    // One cipher serves all lengths, so a call that left its chaining state changed would spoil
    // the next.
    ToyCipher cipher(kToyIv);
    for (int length : {0, 1, 7, 8, 9, 16, 23, 24, 61}) {
        const auto plain = Pattern(static_cast<std::size_t>(length), 10 + length);
        std::vector<std::uint8_t> out(plain.size() + 1, 0xCC);
        EXPECT_EQ(cipher.EncodeBytes(plain.data(), out.data(), length), 1);
        EXPECT_EQ(out[plain.size()], 0xCC) << "wrote past the length " << length;
        out.resize(plain.size());
        EXPECT_EQ(test::Hex(out), test::Hex(ModelEncode(plain, kToyIv))) << "length " << length;
    }
}

TEST(ChainingMode, BlockCallsAreOnePerFullBlockAndOneEncryptForATail) {
    // The SCOP cipher's state advances with each block call, so both directions must make the
    // same sequence of calls.
    struct Case {
        int length;
        int encodeEncrypts;
        int decodeDecrypts;
        int decodeEncrypts;
    };
    // For 17 bytes there are two full blocks and a one-byte tail: encoding makes three encrypt
    // calls, decoding two decrypts and one encrypt.
    for (const Case& c : {Case{0, 0, 0, 0}, Case{5, 1, 0, 1}, Case{8, 1, 1, 0}, Case{17, 3, 2, 1},
                          Case{24, 3, 3, 0}}) {
        ToyCipher cipher(kToyIv);
        std::vector<std::uint8_t> data(static_cast<std::size_t>(c.length) + 1);
        cipher.EncodeBytes(data.data(), data.data(), c.length);
        EXPECT_EQ(cipher.encryptCalls, c.encodeEncrypts) << c.length;
        // decryptCalls is not reset, so its check below also shows that encoding made no decrypt
        // calls.
        cipher.encryptCalls = 0;
        cipher.DecodeBytes(data.data(), data.data(), c.length);
        EXPECT_EQ(cipher.decryptCalls, c.decodeDecrypts) << c.length;
        EXPECT_EQ(cipher.encryptCalls, c.decodeEncrypts) << c.length;
    }
}

TEST(ChainingMode, DecodeUndoesEncodeAndRestoresTheChainingState) {
    ToyCipher cipher(kToyIv);
    for (int length = 0; length <= 40; ++length) {
        const auto plain = Pattern(static_cast<std::size_t>(length), 100 + length);
        std::vector<std::uint8_t> coded(plain.size());
        std::vector<std::uint8_t> back(plain.size());
        cipher.EncodeBytes(plain.data(), coded.data(), length);
        cipher.DecodeBytes(coded.data(), back.data(), length);
        EXPECT_EQ(back, plain) << "length " << length;
        EXPECT_EQ(0, std::memcmp(cipher.Feedback, kToyIv, 8));
        EXPECT_EQ(std::vector<std::uint8_t>(cipher.WorkBuffer, cipher.WorkBuffer + 8),
                  std::vector<std::uint8_t>(8, 0));
    }
}

TEST(ChainingMode, NegativeOrZeroLengthWritesNothingAndSucceeds) {
    ToyCipher cipher(kToyIv);
    std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<std::uint8_t> before(data, data + 8);
    for (int length : {0, -1, -100}) {
        EXPECT_EQ(cipher.EncodeBytes(data, data, length), 1);
        EXPECT_EQ(cipher.DecodeBytes(data, data, length), 1);
        EXPECT_EQ(std::vector<std::uint8_t>(data, data + 8), before);
    }
}

TEST(ChainingMode, ShiftedOverlappingBuffersGiveTheSameBytesAsSeparateOnes) {
    ToyCipher cipher(kToyIv);
    const auto plain = Pattern(29, 7);
    std::vector<std::uint8_t> expected(29);
    cipher.EncodeBytes(plain.data(), expected.data(), 29);
    // The source starts at 8 in a 45-byte buffer, so these shifts keep the output between 3 and
    // 45. With a small positive shift, plain front-to-back writing would overwrite source bytes
    // not yet read.
    for (int shift : {-5, -1, 1, 3, 8}) {
        std::vector<std::uint8_t> buffer(29 + 16);
        std::uint8_t* src = buffer.data() + 8;
        std::memcpy(src, plain.data(), 29);
        std::uint8_t* dst = src + shift;
        cipher.EncodeBytes(src, dst, 29);
        EXPECT_EQ(std::vector<std::uint8_t>(dst, dst + 29), expected) << "shift " << shift;
        // Puts the coded bytes back so that decoding meets the same overlap; memcpy would not do,
        // as the two ranges overlap.
        std::memmove(src, dst, 29);
        cipher.DecodeBytes(src, dst, 29);
        EXPECT_EQ(std::vector<std::uint8_t>(dst, dst + 29), plain) << "shift " << shift;
    }
}

}  // namespace
}  // namespace tq
