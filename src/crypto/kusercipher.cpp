#include "crypto/kusercipher.h"

#include <cstddef>
#include <cstring>

#include "config/constants.h"
#include "crypto/keyed_once.h"

namespace tq {
namespace {

static_assert(sizeof config::SeedTable >= KUSERCIPHER::kBlockLength,
              "the SCOP initial vector is the start of SeedTable");
static_assert(sizeof config::DefaultScopKey == KUSERCIPHER::kMaxKeyLength);

std::uint32_t LoadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void StoreLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// c4*x^4 + c3*x^3 + c2*x^2 + c1*x + 1, modulo 2^32.
std::uint32_t Polynomial(std::uint32_t c4, std::uint32_t c3, std::uint32_t c2, std::uint32_t c1,
                         std::uint32_t x) {
    const std::uint32_t x2 = x * x;
    const std::uint32_t x3 = x2 * x;
    const std::uint32_t x4 = x3 * x;
    return c4 * x4 + c3 * x3 + c2 * x2 + c1 * x + 1U;
}

}  // namespace

// Every cipher made by the constructor has the deployment's key: keyed once
// per process, copied afterwards.
namespace {
constinit KeyedOnce<KUSERCIPHER::kScheduleSize, KUSERCIPHER::kBlockLength> defaultKey;
}  // namespace

KUSERCIPHER::KUSERCIPHER() : KCIPHER(kBlockLength, kMaxKeyLength, kScheduleSize) {
    if (Failed || defaultKey.CopyTo(*this)) {
        return;
    }
    SetKey(config::DefaultScopKey, kMaxKeyLength, config::SeedTable);
    defaultKey.Publish(*this);
}

void KUSERCIPHER::SetParameters() {
    BlockLength = kBlockLength;
    MaxKeyLength = kMaxKeyLength;
    ScheduleSize = kScheduleSize;
}

void KUSERCIPHER::InitGenerator(const std::uint8_t* key, int n, std::uint8_t* p) {
    if (n < 0 || key == nullptr) {
        n = 0;
    }
    if (n > kMaxKeyLength) {
        n = kMaxKeyLength;
    }
    std::memset(p, 0, kGeneratorBytes);
    if (n > 0) {
        std::memcpy(p, key, static_cast<std::size_t>(n));
    }
    // Stretch a short key over all 48 bytes; later bytes use bytes computed before them. An
    // empty key has nothing to stretch and leaves P all zero.
    if (n > 0) {
        for (int m = 0; m <= kGeneratorBytes - 1 - n; ++m) {
            p[n + m] = static_cast<std::uint8_t>(p[m] + p[m + 1]);
        }
    }
    // A zero coefficient would drop a term of its polynomial.
    std::uint8_t counter = 1;
    for (int b = 0; b < 32; ++b) {
        if (p[b] == 0) {
            p[b] = counter++;
        }
    }
}

void KUSERCIPHER::PolynomialStep(std::uint8_t* p, std::uint32_t* out) {
    // Every term reads P as it was at the start of the step, including the coefficients that
    // lie among the X bytes (P[33], P[35], P[38], P[43]); X is written only at the end.
    std::uint32_t n[4];
    for (int m = 0; m < 4; ++m) {
        const std::uint32_t x = LoadLe32(p + 32 + 4 * m);
        const std::uint32_t xh = x >> 16;
        const std::uint32_t xl = x & 0xFFFFU;
        const int c = 8 * m;
        const std::uint32_t y1 = Polynomial(p[c], p[c + 1], p[c + 2], p[c + 3], xh);
        // The low half's coefficients lie 5 bytes apart.
        const std::uint32_t y2 = Polynomial(p[c + 4], p[c + 9], p[c + 14], p[c + 19], xl);
        out[m] = (y1 << 16) | (y2 & 0xFFFFU);
        n[m] = (y1 & 0xFFFF0000U) | (y2 >> 16);
    }
    StoreLe32(p + 32, (n[0] >> 16) | (n[3] << 16));
    StoreLe32(p + 36, (n[0] << 16) | (n[1] >> 16));
    StoreLe32(p + 40, (n[1] << 16) | (n[2] >> 16));
    StoreLe32(p + 44, (n[2] << 16) | (n[3] >> 16));
}

void KUSERCIPHER::SetKey(const std::uint8_t* key, int keyLength,
                         const std::uint8_t* initialVector) {
    const int n = BeginSetKey(key, keyLength);
    if (n < 0) {
        return;
    }
    std::uint8_t p[kGeneratorBytes];
    std::uint32_t scratch[4] = {};
    InitGenerator(key, n, p);

    for (int step = 0; step < 8; ++step) {
        PolynomialStep(p, scratch);
    }
    int word = 3;
    for (int group = 0; group < 12; ++group) {
        for (int step = 0; step < 8; ++step) {
            std::uint32_t out[4];
            PolynomialStep(p, out);
            for (int k = 0; k < 4; ++k) {
                StoreLe32(Schedule + 4 * word, out[k]);
                ++word;
            }
        }
        PolynomialStep(p, scratch);
    }
    PolynomialStep(p, scratch);
    const std::uint32_t s = scratch[3];
    std::uint8_t* marked = Schedule + 4 * (3 + static_cast<int>(s & 127U));
    marked[0] |= 1U;
    StoreLe32(Schedule + 0, (s >> 24) & 0xFFU);
    StoreLe32(Schedule + 4, (s >> 16) & 0xFFU);
    std::memcpy(Schedule + kStateBytes, Schedule, kStateBytes);

    FinishSetKey(initialVector);
    if (initialVector == nullptr) {
        // Making the initial vector ran one block over the working state; start the first call
        // from the saved state like every later one, so encode and decode see the same stream.
        RestoreWorkingState();
    }
}

void KUSERCIPHER::RestoreWorkingState() {
    std::memcpy(Schedule, Schedule + kStateBytes, kStateBytes);
}

void KUSERCIPHER::Reset() {
    if (Failed) {
        return;
    }
    KCIPHER::Reset();
    RestoreWorkingState();
}

template <bool kEncrypt>
void KUSERCIPHER::RunBlock(std::uint8_t* block) {
    std::uint8_t* const windowA = Schedule + 4 * kWindowAFirst;
    std::uint8_t* const windowB = Schedule + 4 * kWindowBFirst;
    // The indices start afresh at every block; only the table words carry over.
    std::uint32_t i = Schedule[0];
    std::uint32_t j = Schedule[4];
    std::uint32_t t = Schedule[12];
    for (int k = 0; k < 32; ++k) {
        const std::uint32_t t1 = LoadLe32(windowB + 4 * j);
        j = (j + t) & 0xFFU;
        const std::uint32_t t2 = LoadLe32(windowB + 4 * j);
        const std::uint32_t u = t2 + LoadLe32(windowA + 4 * i);
        i = (i + 1) & 0xFFU;
        StoreLe32(windowB + 4 * j, u);
        j = (j + (t2 & 0xFFU)) & 0xFFU;
        t = u & 0xFFU;
        const std::uint32_t w = LoadLe32(block + 4 * k);
        StoreLe32(block + 4 * k, kEncrypt ? w + (t1 + t2) : w - (t1 + t2));
    }
}

void KUSERCIPHER::EncryptBlock(std::uint8_t* block) {
    RunBlock<true>(block);
}

void KUSERCIPHER::DecryptBlock(std::uint8_t* block) {
    RunBlock<false>(block);
}

std::uint32_t KUSERCIPHER::StateWord(int index) const {
    return Schedule != nullptr ? LoadLe32(Schedule + 4 * index) : 0;
}

std::uint32_t KUSERCIPHER::SavedStateWord(int index) const {
    return Schedule != nullptr ? LoadLe32(Schedule + kStateBytes + 4 * index) : 0;
}

}  // namespace tq
