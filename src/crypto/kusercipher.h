#pragma once

#include <cstdint>

#include "crypto/kcipher.h"

namespace tq {

// SCOP used as a cipher of 128-byte blocks (32 little-endian words, one key-stream word added
// to each). Schedule holds two 1552-byte states of 388 little-endian words: the working state
// (bytes 0-1551) and the saved state (bytes 1552-3103) taken at the end of key setup.
//   word 0: start of index i; word 1: start of index j; word 2: unused;
//   words 3-386: generated table (low byte of word 3 also starts the carry t); word 387: zero.
// WindowA is words 4-259 (read by i), WindowB words 132-387 (read and written by j); the two
// share words 132-259.
class KUSERCIPHER : public KCIPHER {
  public:
    static constexpr std::int32_t kBlockLength = 128;
    static constexpr std::int32_t kMaxKeyLength = 48;
    static constexpr std::int32_t kScheduleSize = 3104;
    static constexpr int kStateWords = 388;
    static constexpr int kStateBytes = kStateWords * 4;  // 1552
    static constexpr int kWindowAFirst = 4;
    static constexpr int kWindowBFirst = 132;
    static constexpr int kGeneratorBytes = 48;  // 32 coefficient bytes, then X[0..3]

    // Keyed with DefaultScopKey and the first 128 bytes of SeedTable as initial vector.
    KUSERCIPHER();

    void SetParameters() override;
    // Also restores the working state from the saved state.
    void Reset() override;
    void EncryptBlock(std::uint8_t* block) override;
    void DecryptBlock(std::uint8_t* block) override;
    // An empty key is treated as 48 zero bytes, which keys exactly like the one-byte key {0}.
    void SetKey(const std::uint8_t* key, int keyLength, const std::uint8_t* initialVector) override;

    // Steps 1-4 of the key expansion: the generator state P for a key of n (clamped) bytes.
    static void InitGenerator(const std::uint8_t* key, int n, std::uint8_t* p);
    // One step of the polynomial generator on P (48 bytes); writes four words to out.
    static void PolynomialStep(std::uint8_t* p, std::uint32_t* out);

    // Word `index` (0-387) of the working or the saved state.
    std::uint32_t StateWord(int index) const;
    std::uint32_t SavedStateWord(int index) const;

  private:
    template <bool kEncrypt>
    void RunBlock(std::uint8_t* block);
    void RestoreWorkingState();
};

}  // namespace tq
