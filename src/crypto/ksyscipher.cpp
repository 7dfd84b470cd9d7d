/*
 * Keys the cipher by running it over its own key: DeriveKeyMaterial shapes a simple key in
 * Schedule and encrypts with it to make fresh material, which SetKey shapes once for encryption
 * and once for decryption. EncryptBlock walks rounds and bytes forward with the first half of
 * Schedule, and DecryptBlock walks them backward with the second. For the two deployment texts the
 * constructor copies a finished state from fixedKeys, shared by the whole process, once one has
 * been published.
 */
#include "crypto/ksyscipher.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "config/constants.h"
#include "crypto/keyed_once.h"

namespace tq {
namespace {

constexpr int kBlock = KSYSCIPHER::kBlockLength;
constexpr int kSeedLength = static_cast<int>(sizeof config::SeedTable);

// Joins the cycles of a 64-entry permutation into one cycle through all positions, then moves
// every entry that names the next position one further on, so that no entry names its own or
// the next position.
void ShapeBombPermutation(std::uint8_t* bomb) {
    // The input must already be a permutation of 0..63, or the walks below may not end.
    bool used[kBlock] = {};
    int j = 0;
    // At most 62 positions are used when a step begins, so the search for an unused one always
    // finds a position other than j.
    for (int step = 0; step < kBlock - 1; ++step) {
        if (bomb[j] == 0) {
            // The cycle through position 0 closes at j: splice in the next unused position's
            // cycle.
            int l = j;
            do {
                l = (l + 1) % kBlock;
            } while (used[l]);
            // If 0 leads to 5 and 5 back to 0, the walk closes at 5. With 6 unused, 5 now leads to
            // 6, and the entry that closed 6's cycle leads to 0.
            bomb[j] = static_cast<std::uint8_t>(l);
            int h = l;
            while (bomb[h] != l) {
                h = bomb[h];
            }
            bomb[h] = 0;
        }
        used[j] = true;
        j = bomb[j];
    }
    for (int k = 0; k < kBlock; ++k) {
        // EncryptBlock XORs the same byte into the next position and the bomb position, so if they
        // were equal the two would cancel. Entry 63 naming 0 becomes 1. The table may then hold a
        // value twice, which is harmless because it is never inverted.
        if (bomb[k] == (k + 1) % kBlock) {
            bomb[k] = static_cast<std::uint8_t>((k + 2) % kBlock);
        }
    }
}

void DeploymentIv(std::uint8_t* iv) {
    constexpr int kIvTextLength = static_cast<int>(sizeof config::IvText) - 1;
    for (int i = 0; i < kBlock; ++i) {
        iv[i] = config::IvTable[i];
        // The text covers the first 20 bytes; the other 44 are taken from IvTable unchanged.
        if (i < kIvTextLength) {
            iv[i] ^= static_cast<std::uint8_t>(config::IvText[i]);
        }
    }
}

void KeyFromText(KSYSCIPHER& cipher, const char* keyText) {
    std::uint8_t iv[kBlock];
    DeploymentIv(iv);
    const int keyLength = keyText != nullptr ? static_cast<int>(std::strlen(keyText)) : 0;
    cipher.SetKey(reinterpret_cast<const std::uint8_t*>(keyText), keyLength, iv);
}

// The deployment's two key texts, each keyed once per process.
constexpr const char* kFixedTexts[] = {config::HeaderKeyText, config::PersonInfoKeyText};
constexpr int kFixedCount = static_cast<int>(sizeof kFixedTexts / sizeof kFixedTexts[0]);
constinit KeyedOnce<KSYSCIPHER::kScheduleSize, kBlock> fixedKeys[kFixedCount];

// Matches by content, not by address, so a caller's own copy of a deployment text also finds its
// slot. Null and other texts give -1 and are keyed the long way each time.
int FixedTextIndex(const char* keyText) {
    for (int i = 0; keyText != nullptr && i < kFixedCount; ++i) {
        if (std::strcmp(keyText, kFixedTexts[i]) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

KSYSCIPHER::KSYSCIPHER(const char* keyText) : KCIPHER(kBlockLength, kMaxKeyLength, kScheduleSize) {
    if (Failed) {
        return;
    }
    const int fixed = FixedTextIndex(keyText);
    // While another thread is still filling the slot this fails, and the object keys itself
    // instead of waiting.
    if (fixed >= 0 && fixedKeys[fixed].CopyTo(*this)) {
        return;
    }
    KeyFromText(*this, keyText);
    if (fixed >= 0) {
        fixedKeys[fixed].Publish(*this);
    }
}

void KSYSCIPHER::SetParameters() {
    BlockLength = kBlockLength;
    MaxKeyLength = kMaxKeyLength;
    ScheduleSize = kScheduleSize;
}

void KSYSCIPHER::SetKey(const std::uint8_t* key, int keyLength, const std::uint8_t* initialVector) {
    const int n = BeginSetKey(key, keyLength);
    if (n < 0) {
        return;
    }
    // DeriveKeyMaterial encrypts with the first half of Schedule while it writes, so its output
    // needs a separate buffer.
    std::uint8_t* material = new (std::nothrow) std::uint8_t[kInternalKeySize]();
    if (material == nullptr) {
        Failed = 1;
        return;
    }
    DeriveKeyMaterial(key, n, material);
    // Both halves start from the same raw material, so it is copied before BuildRoundKeys rewrites
    // either one in place.
    std::memcpy(Schedule, material, kInternalKeySize);
    BuildRoundKeys(Schedule, Direction::kEncrypt);
    BuildRoundKeys(material, Direction::kDecrypt);
    std::memcpy(Schedule + kInternalKeySize, material, kInternalKeySize);
    delete[] material;
    FinishSetKey(initialVector);
}

void KSYSCIPHER::DeriveKeyMaterial(const std::uint8_t* key, int n, std::uint8_t* out) {
    // The simple key: the key bytes repeated, XORed with the seed table repeated.
    int a = 0;
    int b = 0;
    for (int i = 0; i < kInternalKeySize; ++i) {
        // Key and seed positions wrap independently: with a 3-byte key, i = 251 pairs key[2] with
        // SeedTable[0]. An empty key is never read, so it may be null.
        const std::uint8_t keyByte = n > 0 ? key[a] : 0;
        Schedule[i] = static_cast<std::uint8_t>(keyByte ^ config::SeedTable[b]);
        b = b == kSeedLength - 1 ? 0 : b + 1;
        a = a >= n - 1 ? 0 : a + 1;
    }
    BuildRoundKeys(Schedule, Direction::kEncrypt);

    // The length byte makes a key and its repetition (abc, abcabc) give different material.
    const int head = n < kBlock ? n : kBlock;
    // WorkBuffer is zero here, as BeginSetKey left it. Key bytes past the 64th act only through
    // the simple key.
    for (int i = 0; i < head; ++i) {
        WorkBuffer[i] ^= key[i];
    }
    WorkBuffer[0] ^= static_cast<std::uint8_t>(n);
    for (int offset = 0; offset < kInternalKeySize; offset += kBlock) {
        // Each pass encrypts the previous output again; 48 passes fill the 3072 bytes.
        EncryptBlock(WorkBuffer);
        std::memcpy(out + offset, WorkBuffer, kBlock);
    }
    // Nothing reads the last block again; leave no key material in the scratch block.
    std::memset(WorkBuffer, 0, kBlock);
}

void KSYSCIPHER::BuildRoundKeys(std::uint8_t* internalKey, Direction direction) {
    for (int round = 0; round < kRounds; ++round) {
        std::uint8_t* roundKey = internalKey + round * kRoundKeySize;
        std::uint8_t* substitution = roundKey + kSubstitutionOffset;
        ShapePermutation(substitution, 256);
        // Only the substitution is inverted: if entry 3 holds 200, inverse entry 200 holds 3. XOR
        // key and bomb positions serve both directions unchanged.
        if (direction == Direction::kDecrypt) {
            std::uint8_t inverse[256];
            for (int v = 0; v < 256; ++v) {
                inverse[substitution[v]] = static_cast<std::uint8_t>(v);
            }
            std::memcpy(substitution, inverse, sizeof inverse);
        }
        std::uint8_t* bomb = roundKey + kBombOffset;
        ShapePermutation(bomb, kBlock);
        ShapeBombPermutation(bomb);
    }
}

void KSYSCIPHER::ShapePermutation(std::uint8_t* p, int n) {
    std::uint8_t unused[256];
    for (int v = 0; v < n; ++v) {
        unused[v] = static_cast<std::uint8_t>(v);
    }
    int last = n - 1;
    int j = 0;
    for (int i = 0; i < n - 1; ++i) {
        // Each byte picks from the values still unused, starting at the previous pick. With n = 4
        // and bytes 5, 1, 0 the picks are indices 1, 2, 0, giving 1, 3, 0 and then the leftover 2.
        // The last input byte has no influence.
        j = (p[i] + j) % (last + 1);
        p[i] = unused[j];
        std::memmove(unused + j, unused + j + 1, static_cast<std::size_t>(last - j));
        --last;
        if (j > last) {
            j = 0;
        }
    }
    p[n - 1] = unused[0];
}

void KSYSCIPHER::EncryptBlock(std::uint8_t* block) {
    for (int round = 0; round < kRounds; ++round) {
        const std::uint8_t* roundKey = Schedule + round * kRoundKeySize;
        const std::uint8_t* xorKey = roundKey + kXorKeyOffset;
        const std::uint8_t* substitution = roundKey + kSubstitutionOffset;
        const std::uint8_t* bomb = roundKey + kBombOffset;
        for (int i = 0; i < kBlock; ++i) {
            const std::uint8_t a = substitution[block[i] ^ xorKey[i]];
            // The next byte changes before its own turn, which carries a difference along the
            // block; byte 63 wraps to byte 0.
            block[(i + 1) % kBlock] ^= a;
            block[bomb[i]] ^= a;
            block[i] = a;
        }
    }
}

void KSYSCIPHER::DecryptBlock(std::uint8_t* block) {
    const std::uint8_t* internalKey = Schedule + kInternalKeySize;
    for (int round = kRounds - 1; round >= 0; --round) {
        const std::uint8_t* roundKey = internalKey + round * kRoundKeySize;
        const std::uint8_t* xorKey = roundKey + kXorKeyOffset;
        const std::uint8_t* inverse = roundKey + kSubstitutionOffset;
        const std::uint8_t* bomb = roundKey + kBombOffset;
        for (int i = kBlock - 1; i >= 0; --i) {
            // This is the value a that encryption stored, so XORing it again removes it from both
            // other positions. That works only in exact reverse order, when they hold what they
            // held just after encryption step i.
            const std::uint8_t c = block[i];
            block[bomb[i]] ^= c;
            block[(i + 1) % kBlock] ^= c;
            block[i] = static_cast<std::uint8_t>(inverse[c] ^ xorKey[i]);
        }
    }
}

}  // namespace tq
