/*
 * Tests the FROG key set-up and block operation in KSYSCIPHER. A key text is expanded into a
 * schedule whose first half holds the encryption round keys and whose second half holds the
 * decryption round keys, and the tests check the parts of each round key and how the halves match.
 * Further tests check that decryption undoes encryption, how the key's length affects the
 * schedule, and where the initial vector comes from: the deployment's tables, or an encryption of
 * all ones.
 */
#include "crypto/ksyscipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/constants.h"
#include "crypto_test_util.h"

namespace tq {
namespace {

using test::Pattern;
using Bytes = std::vector<std::uint8_t>;

constexpr int kKey = KSYSCIPHER::kInternalKeySize;

std::string KeyText(std::size_t length, std::uint32_t seed) {
    std::string text;
    const auto bytes = Pattern(length, seed);
    for (auto b : bytes) {
        text += static_cast<char>(0x21 + b % 94);  // printable, never a terminator
    }
    return text;
}

Bytes EncryptionKey(const KSYSCIPHER& c) {
    return Bytes(c.Schedule, c.Schedule + kKey);
}
Bytes DecryptionKey(const KSYSCIPHER& c) {
    return Bytes(c.Schedule + kKey, c.Schedule + 2 * kKey);
}

// Key-length classes: empty, one byte, exactly the block, one over, the maximum, over it.
const std::size_t kKeyLengths[] = {0, 1, 3, 64, 65, 125, 126, 200};

TEST(FrogShapePermutation, HandWorkedExample) {
    // U = 0 1 2 3: j = 5 % 4 = 1 -> 1, U = 0 2 3; j = (1 + 1) % 3 = 2 -> 3, U = 0 2, j > last
    // so j = 0; j = 0 % 2 = 0 -> 0, U = 2; the last entry takes 2.
    std::uint8_t p[4] = {5, 1, 0, 9};
    KSYSCIPHER::ShapePermutation(p, 4);
    EXPECT_EQ(Bytes(p, p + 4), (Bytes{1, 3, 0, 2}));
}

TEST(FrogShapePermutation, AnyBytesBecomeAPermutation) {
    for (int n : {2, 64, 256}) {
        for (std::uint32_t seed = 0; seed < 20; ++seed) {
            auto p = Pattern(static_cast<std::size_t>(n), seed);
            // Seed 0 uses equal bytes, so the distinct results come from the shaping alone.
            if (seed == 0) {
                std::fill(p.begin(), p.end(), 0xFF);
            }
            KSYSCIPHER::ShapePermutation(p.data(), n);
            std::vector<int> seen(static_cast<std::size_t>(n), 0);
            for (auto v : p) {
                // Stops the test before v could index past the end of seen. With n entries below
                // n, a count of one for each value proves a permutation.
                ASSERT_LT(v, n);
                ++seen[v];
            }
            EXPECT_EQ(seen, std::vector<int>(static_cast<std::size_t>(n), 1)) << n << "/" << seed;
        }
    }
}

TEST(FrogKeySchedule, EveryRoundKeyIsValidForEveryKeyLength) {
    for (std::size_t length : kKeyLengths) {
        const std::string key = KeyText(length, 500 + static_cast<std::uint32_t>(length));
        KSYSCIPHER cipher(key.c_str());
        ASSERT_EQ(cipher.Failed, 0);
        for (int round = 0; round < KSYSCIPHER::kRounds; ++round) {
            SCOPED_TRACE("key length " + std::to_string(length) + " round " +
                         std::to_string(round));
            const std::uint8_t* enc = cipher.Schedule + round * KSYSCIPHER::kRoundKeySize;
            const std::uint8_t* dec = enc + kKey;
            const std::uint8_t* s = enc + KSYSCIPHER::kSubstitutionOffset;
            const std::uint8_t* inverse = dec + KSYSCIPHER::kSubstitutionOffset;
            std::vector<int> seen(256, 0);
            for (int v = 0; v < 256; ++v) {
                ++seen[s[v]];
                // The decryption table must be the inverse: if s[v] is w, inverse[w] is v.
                ASSERT_EQ(inverse[s[v]], v);
            }
            EXPECT_EQ(seen, std::vector<int>(256, 1));
            EXPECT_EQ(0, std::memcmp(enc, dec, 64)) << "XOR keys differ";
            const std::uint8_t* bomb = enc + KSYSCIPHER::kBombOffset;
            EXPECT_EQ(0, std::memcmp(bomb, dec + KSYSCIPHER::kBombOffset, 64));
            for (int k = 0; k < 64; ++k) {
                ASSERT_LT(bomb[k], 64);
                // In FROG, step k also XORs its result into the next position and into the bomb
                // target. A target equal to k would wipe the byte, and one equal to the next
                // position would cancel the first XOR. The position after 63 is 0.
                EXPECT_NE(bomb[k], k);
                EXPECT_NE(bomb[k], (k + 1) % 64);
            }
        }
    }
}

TEST(FrogKeySchedule, BuildRoundKeysJoinsTheBombCyclesIntoOne) {
    // With zero material the shaped bomb permutation is the identity (64 cycles of one); the
    // joining must still give one cycle through all positions before the final adjustment,
    // which here turns every "next position" link into a skip by two.
    Bytes material(kKey, 0);
    KSYSCIPHER::BuildRoundKeys(material.data(), KSYSCIPHER::Direction::kEncrypt);
    const std::uint8_t* bomb = material.data() + KSYSCIPHER::kBombOffset;
    for (int k = 0; k < 64; ++k) {
        // Joining links each k to k + 1, the neighbour a bomb must not hit, and the adjustment
        // moves the target one further. Position 62 therefore gives 0 and 63 gives 1.
        EXPECT_EQ(bomb[k], (k + 2) % 64) << k;
    }
}

TEST(FrogBlock, DecryptUndoesEncryptForEveryKeyLength) {
    for (std::size_t length : kKeyLengths) {
        const std::string key = KeyText(length, 900 + static_cast<std::uint32_t>(length));
        KSYSCIPHER cipher(key.c_str());
        for (std::uint32_t seed = 0; seed < 8; ++seed) {
            const auto plain = Pattern(64, seed);
            auto block = plain;
            cipher.EncryptBlock(block.data());
            // Rules out a pair of operations that both do nothing.
            EXPECT_NE(block, plain);
            cipher.DecryptBlock(block.data());
            EXPECT_EQ(block, plain) << "key length " << length << " seed " << seed;
        }
    }
}

TEST(FrogKeySchedule, KeyIsCutAt125Bytes) {
    const std::string key = KeyText(200, 1);
    KSYSCIPHER cut(key.substr(0, 125).c_str());
    for (std::size_t length : {126U, 200U}) {
        KSYSCIPHER longer(key.substr(0, length).c_str());
        EXPECT_EQ(EncryptionKey(longer), EncryptionKey(cut)) << length;
        EXPECT_EQ(DecryptionKey(longer), DecryptionKey(cut)) << length;
    }
    // A 124-byte key must differ, which shows that byte 125 still takes part.
    KSYSCIPHER shorter(key.substr(0, 124).c_str());
    EXPECT_NE(EncryptionKey(shorter), EncryptionKey(cut));
}

TEST(FrogKeySchedule, DistinctKeysGiveDistinctSchedules) {
    const std::string k64 = KeyText(64, 2);
    const std::string k65 = k64 + "x";  // same first 64 bytes: only the length byte differs
    const std::string empty;
    struct Pair {
        std::string a;
        std::string b;
    };
    // Repeated end to end, abc and abcabc give the same bytes, so a set-up that merely cycled the
    // key could not tell them apart. The empty key must also differ from a single byte of value 1.
    for (const Pair& pair :
         {Pair{k64, k65}, Pair{"abc", "abcabc"}, Pair{empty, "\x01"}, Pair{"A", "B"}}) {
        KSYSCIPHER a(pair.a.c_str());
        KSYSCIPHER b(pair.b.c_str());
        EXPECT_NE(EncryptionKey(a), EncryptionKey(b)) << pair.a.size() << "/" << pair.b.size();
    }
}

TEST(FrogKeySchedule, NullKeyTextIsTheEmptyKey) {
    KSYSCIPHER fromNull(nullptr);
    KSYSCIPHER fromEmpty("");
    ASSERT_EQ(fromNull.Failed, 0);
    EXPECT_EQ(EncryptionKey(fromNull), EncryptionKey(fromEmpty));
}

TEST(FrogKeySchedule, InitialVectorComesFromIvTextAndIvTable) {
    KSYSCIPHER cipher(config::HeaderKeyText);
    for (int i = 0; i < 64; ++i) {
        // IvText covers the first 20 bytes only; after that IvTable is used as it is, so the
        // text's terminator is not mixed in.
        const std::uint8_t expected =
            i < 20 ? static_cast<std::uint8_t>(config::IvText[i] ^ config::IvTable[i])
                   : config::IvTable[i];
        EXPECT_EQ(cipher.InitialVector[i], expected) << i;
    }
    // Feedback starts as a copy of the vector, ready for the first block.
    EXPECT_EQ(0, std::memcmp(cipher.Feedback, cipher.InitialVector, 64));
}

TEST(FrogKeySchedule, WithoutAnInitialVectorItIsTheEncryptionOfAllOnes) {
    KSYSCIPHER cipher(config::HeaderKeyText);
    const Bytes scheduleBefore = EncryptionKey(cipher);
    const auto key = test::Bytes(config::HeaderKeyText);
    // The same key without a vector must give the same schedule, since the vector takes no part in
    // it.
    cipher.SetKey(key.data(), static_cast<int>(key.size()), nullptr);
    EXPECT_EQ(EncryptionKey(cipher), scheduleBefore);
    Bytes expected(64, 0xFF);
    // The expected vector is 64 bytes of 0xFF encrypted under the finished schedule.
    cipher.EncryptBlock(expected.data());
    EXPECT_EQ(Bytes(cipher.InitialVector, cipher.InitialVector + 64), expected);
    EXPECT_EQ(Bytes(cipher.Feedback, cipher.Feedback + 64), expected);
}

TEST(FrogKeySchedule, SetParametersGivesTheClassConstants) {
    KSYSCIPHER cipher("k");
    // Cleared first so that the values checked below can only come from SetParameters.
    cipher.BlockLength = cipher.MaxKeyLength = cipher.ScheduleSize = 0;
    cipher.SetParameters();
    EXPECT_EQ(cipher.BlockLength, 64);
    EXPECT_EQ(cipher.MaxKeyLength, 125);
    EXPECT_EQ(cipher.ScheduleSize, 6144);
}

}  // namespace
}  // namespace tq
