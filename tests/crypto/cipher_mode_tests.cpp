// Chaining-mode properties that callers rely on, checked on both real ciphers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/constants.h"
#include "crypto/kcipher.h"
#include "crypto/ksyscipher.h"
#include "crypto/kusercipher.h"
#include "crypto_test_util.h"

namespace tq {
namespace {

using test::Pattern;
using Bytes = std::vector<std::uint8_t>;

struct CipherCase {
    std::string name;
    std::function<std::unique_ptr<KCIPHER>()> make;
    // Blocks of a 4-block-plus-tail input whose encoding changes when the top bit of the first
    // word of block 1 flips.
    std::vector<std::size_t> blocksChangedByTopBitFlip;
};

class CipherMode : public ::testing::TestWithParam<CipherCase> {
  protected:
    void SetUp() override {
        cipher_ = GetParam().make();
        ASSERT_EQ(cipher_->Failed, 0);
        L_ = cipher_->BlockLength;
    }
    Bytes Encode(const Bytes& in) {
        Bytes out(in.size());
        EXPECT_EQ(cipher_->EncodeBytes(in.data(), out.data(), static_cast<int>(in.size())), 1);
        return out;
    }
    Bytes Decode(const Bytes& in) {
        Bytes out(in.size());
        EXPECT_EQ(cipher_->DecodeBytes(in.data(), out.data(), static_cast<int>(in.size())), 1);
        return out;
    }
    // Blocks of a and b that differ, as indices; the tail counts as block size / L.
    std::vector<std::size_t> DifferingBlocks(const Bytes& a, const Bytes& b) const {
        std::vector<std::size_t> blocks;
        const auto block = static_cast<std::size_t>(L_);
        for (std::size_t start = 0; start < a.size(); start += block) {
            const std::size_t n = std::min(block, a.size() - start);
            if (std::memcmp(a.data() + start, b.data() + start, n) != 0) {
                blocks.push_back(start / block);
            }
        }
        return blocks;
    }
    void ExpectRestingState() const {
        const auto block = static_cast<std::size_t>(L_);
        EXPECT_EQ(Bytes(cipher_->WorkBuffer, cipher_->WorkBuffer + block), Bytes(block, 0));
        EXPECT_EQ(0, std::memcmp(cipher_->Feedback, cipher_->InitialVector, block));
    }

    std::unique_ptr<KCIPHER> cipher_;
    int L_ = 0;
};

TEST_P(CipherMode, DecodeOfEncodeIsTheIdentityForEveryLength) {
    const int maxLength = 2 * L_ + L_ / 2 + 44;  // 204 for FROG, 300 for SCOP
    for (int length = 0; length <= maxLength; ++length) {
        const auto plain = Pattern(static_cast<std::size_t>(length), 1000 + length);
        const auto coded = Encode(plain);
        ExpectRestingState();
        ASSERT_EQ(Decode(coded), plain) << "length " << length;
        ExpectRestingState();
        if (length >= 8) {
            EXPECT_NE(coded, plain) << "length " << length;
        }
    }
}

TEST_P(CipherMode, RepeatedCallsGiveTheSameBytes) {
    const auto plain = Pattern(static_cast<std::size_t>(3 * L_ + 5), 77);
    const auto first = Encode(plain);
    EXPECT_EQ(Encode(plain), first);
    EXPECT_EQ(Decode(first), plain);
    EXPECT_EQ(Decode(first), plain);
}

TEST_P(CipherMode, InPlaceEqualsOutOfPlace) {
    for (int length : {5, L_, L_ + 1, 2 * L_ + 17}) {
        const auto plain = Pattern(static_cast<std::size_t>(length), 5 + length);
        const auto coded = Encode(plain);
        auto inPlace = plain;
        ASSERT_EQ(cipher_->EncodeBytes(inPlace.data(), inPlace.data(), length), 1);
        EXPECT_EQ(inPlace, coded) << "encode, length " << length;
        ASSERT_EQ(cipher_->DecodeBytes(inPlace.data(), inPlace.data(), length), 1);
        EXPECT_EQ(inPlace, plain) << "decode, length " << length;
    }
}

TEST_P(CipherMode, ShortInputIsXoredWithTheEncryptedInitialVector) {
    Bytes mask(cipher_->InitialVector, cipher_->InitialVector + L_);
    cipher_->EncryptBlock(mask.data());
    cipher_->Reset();  // EncryptBlock may advance a cipher's state (SCOP)
    for (int length : {1, 12, L_ - 1}) {
        const auto plain = Pattern(static_cast<std::size_t>(length), 40 + length);
        const auto coded = Encode(plain);
        for (int k = 0; k < length; ++k) {
            ASSERT_EQ(coded[k], plain[k] ^ mask[k]) << "length " << length << " byte " << k;
        }
        EXPECT_EQ(Encode(coded), plain) << "encoding twice gives the input back";
        EXPECT_EQ(Decode(plain), coded) << "decoding is the same operation";
    }
}

TEST_P(CipherMode, AChangedCiphertextByteSpreadsAsTheChainingValueSays) {
    // Decoding: block 1 is garbled, and since every later chaining value is off by the same
    // XOR difference d (F accumulates the ciphertext), every later full block is off by
    // exactly d; the tail mask is made from a changed chaining value.
    const int length = 4 * L_ + 9;
    const auto plain = Pattern(static_cast<std::size_t>(length), 9);
    const auto coded = Encode(plain);
    const std::size_t at = static_cast<std::size_t>(L_) + 3;
    auto changed = coded;
    changed[at] ^= 0x21;
    const auto result = Decode(changed);
    EXPECT_EQ(DifferingBlocks(result, plain), (std::vector<std::size_t>{1, 2, 3, 4}));
    for (std::size_t k = 2 * static_cast<std::size_t>(L_); k < 4 * static_cast<std::size_t>(L_);
         ++k) {
        const std::uint8_t d = k % static_cast<std::size_t>(L_) == 3 ? 0x21 : 0x00;
        ASSERT_EQ(result[k], plain[k] ^ d) << "byte " << k;
    }
}

TEST_P(CipherMode, AChangedPlaintextByteChangesItsBlockAndTheNextAtLeast) {
    // Encoding: the change reaches block 1 and, through F2, block 2. Whether it goes further
    // depends on the cipher: F3 = F2 ^ C2 is unchanged exactly when C1 and C2 changed by the
    // same XOR difference, which an additive stream cipher does for a flipped top bit.
    const int length = 4 * L_ + 9;
    const auto plain = Pattern(static_cast<std::size_t>(length), 9);
    const auto coded = Encode(plain);
    auto changed = plain;
    changed[static_cast<std::size_t>(L_) + 3] ^= 0x80;  // top bit of word 0 of block 1
    EXPECT_EQ(DifferingBlocks(Encode(changed), coded), GetParam().blocksChangedByTopBitFlip);
}

TEST_P(CipherMode, AChangedTailByteChangesOnlyItself) {
    const int length = 4 * L_ + 9;
    const auto plain = Pattern(static_cast<std::size_t>(length), 9);
    const auto coded = Encode(plain);
    const std::size_t tailByte = static_cast<std::size_t>(4 * L_) + 4;
    for (const bool encode : {true, false}) {
        auto changed = encode ? plain : coded;
        const Bytes& reference = encode ? coded : plain;
        changed[tailByte] ^= 0x5A;
        auto result = encode ? Encode(changed) : Decode(changed);
        EXPECT_EQ(result[tailByte], reference[tailByte] ^ 0x5A);
        result[tailByte] = reference[tailByte];
        EXPECT_EQ(result, reference) << (encode ? "encode" : "decode");
    }
}

TEST_P(CipherMode, ExactBlockAndBlockPlusOneSplitAsExpected) {
    // L bytes are one block with no tail; L+1 bytes add a 1-byte stream tail whose mask is the
    // encrypted chaining value after the first block.
    const auto plain = Pattern(static_cast<std::size_t>(L_) + 1, 3);
    const Bytes head(plain.begin(), plain.begin() + L_);
    const auto codedHead = Encode(head);
    const auto coded = Encode(plain);
    EXPECT_EQ(Bytes(coded.begin(), coded.begin() + L_), codedHead);

    // Replay the block calls by hand: C1 = E(P1 ^ IV), then the mask E(IV ^ C1). For SCOP the
    // second call sees the state the first one left.
    Bytes block(cipher_->InitialVector, cipher_->InitialVector + L_);
    XorBytes(block.data(), block.data(), head.data(), L_);
    cipher_->EncryptBlock(block.data());
    EXPECT_EQ(block, codedHead);
    Bytes mask(cipher_->InitialVector, cipher_->InitialVector + L_);
    XorBytes(mask.data(), mask.data(), block.data(), L_);
    cipher_->EncryptBlock(mask.data());
    cipher_->Reset();
    EXPECT_EQ(coded[static_cast<std::size_t>(L_)], plain[static_cast<std::size_t>(L_)] ^ mask[0]);
}

std::vector<CipherCase> Ciphers() {
    return {
        // FROG spreads any change over its whole block, so F3 and everything after differ.
        {"FrogHeaderKey",
         [] { return std::unique_ptr<KCIPHER>(new KSYSCIPHER(config::HeaderKeyText)); },
         {1, 2, 3, 4}},
        {"FrogPersonInfoKey",
         [] { return std::unique_ptr<KCIPHER>(new KSYSCIPHER(config::PersonInfoKeyText)); },
         {1, 2, 3, 4}},
        // SCOP adds a data-independent key stream; a top-bit flip passes through the addition
        // unchanged, C1 and C2 change by the same bit and F3 is as before.
        {"ScopDefault", [] { return std::unique_ptr<KCIPHER>(new KUSERCIPHER()); }, {1, 2}},
    };
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CipherMode, ::testing::ValuesIn(Ciphers()),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace tq
