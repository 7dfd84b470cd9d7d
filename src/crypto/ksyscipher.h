#pragma once

#include <cstdint>

#include "crypto/kcipher.h"

namespace tq {

// FROG on 64-byte blocks with 8 rounds. Schedule holds two internal keys of 3072 bytes: the
// encryption key (bytes 0-3071) and the decryption key (bytes 3072-6143). An internal key is
// 8 round keys of 384 bytes: XOR key (64), substitution (256), bomb permutation (64).
class KSYSCIPHER : public KCIPHER {
  public:
    static constexpr std::int32_t kBlockLength = 64;
    static constexpr std::int32_t kMaxKeyLength = 125;
    static constexpr std::int32_t kScheduleSize = 6144;
    static constexpr int kRounds = 8;
    static constexpr int kRoundKeySize = 384;
    static constexpr int kInternalKeySize = kRounds * kRoundKeySize;  // 3072
    static constexpr int kXorKeyOffset = 0;
    static constexpr int kSubstitutionOffset = 64;
    static constexpr int kBombOffset = 320;

    enum class Direction { kEncrypt, kDecrypt };

    // keyText is a zero-terminated byte string; the key is its bytes without the terminator
    // (null counts as empty). The initial vector is built from IvText and IvTable.
    explicit KSYSCIPHER(const char* keyText);

    void SetParameters() override;
    void EncryptBlock(std::uint8_t* block) override;
    void DecryptBlock(std::uint8_t* block) override;
    void SetKey(const std::uint8_t* key, int keyLength, const std::uint8_t* initialVector) override;

    // Turns raw key material (kInternalKeySize bytes) into a valid internal key in place.
    static void BuildRoundKeys(std::uint8_t* internalKey, Direction direction);
    // Turns any n bytes (2 <= n <= 256) into a permutation of 0..n-1 in place.
    static void ShapePermutation(std::uint8_t* p, int n);

  private:
    // Writes kInternalKeySize bytes of key material to out. Uses the first half of Schedule
    // and WorkBuffer as scratch.
    void DeriveKeyMaterial(const std::uint8_t* key, int n, std::uint8_t* out);
};

}  // namespace tq
