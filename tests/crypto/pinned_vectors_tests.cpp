// Bytes that cards of the development deployment hold. They were cross-checked against an
// independent model of the ciphers (tests/crypto/model/); a change here means existing cards
// would no longer read.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "config/constants.h"
#include "crypto/data1_checksum.h"
#include "crypto/ksyscipher.h"
#include "crypto/kusercipher.h"
#include "crypto_test_util.h"

namespace tq {
namespace {

using test::Hex;
using Bytes = std::vector<std::uint8_t>;

// Fixed inputs: byte k of input `salt` is (k * 7 + salt) mod 256.
Bytes Ramp(std::size_t length, int salt) {
    Bytes bytes(length);
    for (std::size_t k = 0; k < length; ++k) {
        // k * 7 + salt is computed as size_t and the cast keeps the low byte: with salt 1, k = 36
        // gives 253 and k = 37 gives 260, stored as 4.
        bytes[k] = static_cast<std::uint8_t>(k * 7 + static_cast<std::size_t>(salt));
    }
    return bytes;
}

class DevelopmentVectors : public ::testing::Test {
  protected:
    void SetUp() override {
#if !defined(TQ_DEVELOPMENT_DEPLOYMENT)
        // GTEST_SKIP in SetUp ends the test before its body runs, so a build without
        // TQ_DEVELOPMENT_DEPLOYMENT reports these tests as skipped instead of failing on bytes
        // pinned for other keys.
        GTEST_SKIP() << "pinned to the development deployment";
#endif
    }
};

TEST_F(DevelopmentVectors, HeaderEncryption) {
    KSYSCIPHER cipher(config::HeaderKeyText);
    const Bytes header = {0x00, 0x10, 0x00, 0x00, 0xFF, 0x1F, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44};
    Bytes coded(12);
    cipher.EncodeBytes(header.data(), coded.data(), 12);
    EXPECT_EQ(Hex(coded), "472813988aaf144e195dc8ae");
    // Decoding uses the same object right after encoding, with one buffer as input and output. The
    // header comes back only if the encode left no state behind that shifts the decode.
    cipher.DecodeBytes(coded.data(), coded.data(), 12);
    EXPECT_EQ(coded, header);
}

TEST_F(DevelopmentVectors, PersonInfoRecordEncryption) {
    KSYSCIPHER cipher(config::PersonInfoKeyText);
    // 206 = 3 * 64 + 14: with the 64-byte block that FrogBlock encrypts, the vector pins a 14-byte
    // tail as well as whole blocks.
    const Bytes record = Ramp(206, 1);
    Bytes coded(206);
    cipher.EncodeBytes(record.data(), coded.data(), 206);
    EXPECT_EQ(Hex(coded),
              "2cd04858bc69f9edaffdb001d4d06870e22edfcde6c0834901146ccd44f082fba2c11a4431ccbb4dd3"
              "081cb7dcfded1269d535df8abb6445029daaeb250a732007e2a8c6979ebb829845d8ce49a6d77478"
              "3c1f9475c98147d6e0a3406a7127b586852629328a95b1c5b284ff53749c09126af0630cd18ef0e4"
              "1aaf4eaf374d68f0304e2e1946de620fd19f80934147e501533da1a1f54b675ed7a7a7c6ec24aaca"
              "2b1b9a5057bdc4247f3110ffbe57ba0c015c0a68a5ede57f75a8706c40f06e0b5e6a640a1685de26"
              "68c4acc71b");
}

TEST_F(DevelopmentVectors, Data1ChecksumOfABody) {
    const Bytes body = Ramp(255, 2);
    EXPECT_EQ(Data1Checksum(body.data(), 255), 0xFA04DCACU);
}

TEST_F(DevelopmentVectors, FrogBlock) {
    KSYSCIPHER cipher(config::HeaderKeyText);
    Bytes block = Ramp(64, 3);
    // EncryptBlock overwrites the 64 bytes in place, without EncodeBytes around it, so a mismatch
    // here points at the key setup or the block function.
    cipher.EncryptBlock(block.data());
    EXPECT_EQ(Hex(block),
              "c6caf7d8c4c2ede598dd5d2b7888361dc3190839c73935a9fceeabb4bf0d3183d69c9a8c72ae6dd5"
              "2c53dcd5a22fdf767fdaa700ebf885b3eb98eae833decc05");
}

TEST_F(DevelopmentVectors, ScopBlock) {
    // There is no SetKey call: the default constructor keys the object with DefaultScopKey, so
    // this vector depends on that constant too.
    KUSERCIPHER cipher;
    Bytes block = Ramp(128, 4);
    cipher.EncryptBlock(block.data());
    EXPECT_EQ(Hex(block),
              "795d46339ee4bb09d36184b46675075c2fd131c78fffdb46f1a14b2d85a008d35d36829eac37ac08"
              "4f25aec831259e46b6196d6883cf606233639987f65dd24eb2788f81ceee6d82d1418d44ca968868"
              "8ad8ac46c36e9a603b6f6fed7274f88cc992bdac8a4dad3d62b4a2cb0c7b486837d90881ed20dd95"
              "c8565d616a1d947a");
}

}  // namespace
}  // namespace tq
