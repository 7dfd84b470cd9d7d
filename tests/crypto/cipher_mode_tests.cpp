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

TEST_P(CipherMode, AChangedByteChangesItsBlockAndEveryLaterOneOnly) {
    // The chaining value accumulates every ciphertext block, so a change reaches every later
    // full block and the tail, in both directions; a tail byte changes only itself.
    const int length = 4 * L_ + 9;
    const auto plain = Pattern(static_cast<std::size_t>(length), 9);
    const auto coded = Encode(plain);
    const std::vector<std::size_t> fromBlock1 = {1, 2, 3, 4};
    for (const bool encode : {true, false}) {
        const Bytes& base = encode ? plain : coded;
        const Bytes reference = encode ? coded : plain;
        auto changed = base;
        changed[static_cast<std::size_t>(L_) + 3] ^= 0x01;
        const auto result = encode ? Encode(changed) : Decode(changed);
        EXPECT_EQ(DifferingBlocks(result, reference), fromBlock1) << (encode ? "encode" : "decode");

        changed = base;
        const std::size_t tailByte = static_cast<std::size_t>(4 * L_) + 4;
        changed[tailByte] ^= 0x80;
        auto tailResult = encode ? Encode(changed) : Decode(changed);
        EXPECT_EQ(tailResult[tailByte], reference[tailByte] ^ 0x80);
        tailResult[tailByte] = reference[tailByte];
        EXPECT_EQ(tailResult, reference) << (encode ? "encode" : "decode");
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

    Bytes mask(cipher_->InitialVector, cipher_->InitialVector + L_);
    XorBytes(mask.data(), mask.data(), codedHead.data(), L_);
    cipher_->EncryptBlock(mask.data());
    cipher_->Reset();
    EXPECT_EQ(coded[static_cast<std::size_t>(L_)], plain[static_cast<std::size_t>(L_)] ^ mask[0]);
}

std::vector<CipherCase> Ciphers() {
    return {
        {"FrogHeaderKey",
         [] { return std::unique_ptr<KCIPHER>(new KSYSCIPHER(config::HeaderKeyText)); }},
        {"FrogPersonInfoKey",
         [] { return std::unique_ptr<KCIPHER>(new KSYSCIPHER(config::PersonInfoKeyText)); }},
        {"ScopDefault", [] { return std::unique_ptr<KCIPHER>(new KUSERCIPHER()); }},
    };
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CipherMode, ::testing::ValuesIn(Ciphers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tq
