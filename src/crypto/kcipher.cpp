/*
 * Chains whole blocks, and a key-stream tail, over one-block operations that derived classes
 * supply. The constructor obtains zeroed buffers, and a derived SetKey builds its schedule between
 * BeginSetKey and FinishSetKey, which leaves Feedback equal to InitialVector. EncodeBytes and
 * DecodeBytes advance the chaining value block by block and end with Reset. Because they work in
 * the object's own buffers, two calls on one object must not run at the same time.
 */
#include "crypto/kcipher.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace tq {

void XorBytes(void* dst, const void* a, const void* b, int count) {
    auto* out = static_cast<std::uint8_t*>(dst);
    const auto* left = static_cast<const std::uint8_t*>(a);
    const auto* right = static_cast<const std::uint8_t*>(b);
    int k = 0;
    // memcpy keeps the word loads free of alignment and aliasing assumptions; compilers turn
    // each into one plain load or store.
    for (; k + 4 <= count; k += 4) {
        // Both words are loaded before the store, which is what lets dst be a or b. A count of 7
        // does one word, then bytes 4 to 6 singly.
        std::uint32_t x;
        std::uint32_t y;
        std::memcpy(&x, left + k, sizeof x);
        std::memcpy(&y, right + k, sizeof y);
        x ^= y;
        std::memcpy(out + k, &x, sizeof x);
    }
    for (; k < count; ++k) {
        out[k] = static_cast<std::uint8_t>(left[k] ^ right[k]);
    }
}

namespace {

std::uint8_t* ObtainBuffer(std::int32_t size) {
    if (size <= 0) {
        return nullptr;
    }
    // An allocation failure becomes null instead of an exception, and the constructor records it
    // in Failed.
    return new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]();
}

// True when [a, a+n) and [b, b+n) share bytes without starting at the same address.
bool OverlapsPartly(const std::uint8_t* a, const std::uint8_t* b, int n) {
    // Compared as integers, since ordering pointers into different arrays has no specified result.
    // With n = 64, starts 1000 and 1010 overlap partly, while 1000 and 1064 only touch.
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    const auto length = static_cast<std::uintptr_t>(n);
    return x != y && x < y + length && y < x + length;
}

}  // namespace

KCIPHER::KCIPHER(std::int32_t blockLength, std::int32_t maxKeyLength, std::int32_t scheduleSize)
    : Failed(0),
      WorkBuffer(nullptr),
      Feedback(nullptr),
      Schedule(nullptr),
      InitialVector(nullptr),
      BlockLength(blockLength),
      MaxKeyLength(maxKeyLength),
      ScheduleSize(scheduleSize) {
    InitialVector = ObtainBuffer(BlockLength);
    WorkBuffer = ObtainBuffer(BlockLength);
    Feedback = ObtainBuffer(BlockLength);
    Schedule = ObtainBuffer(ScheduleSize);
    if (!BuffersPresent()) {
        Failed = 1;
    }
}

KCIPHER::~KCIPHER() {
    delete[] InitialVector;
    delete[] WorkBuffer;
    delete[] Feedback;
    delete[] Schedule;
}

bool KCIPHER::BuffersPresent() const {
    return InitialVector != nullptr && WorkBuffer != nullptr && Feedback != nullptr &&
           Schedule != nullptr;
}

void KCIPHER::Reset() {
    // A failed cipher may lack either buffer, so the copy must not run.
    if (Failed) {
        return;
    }
    std::memcpy(Feedback, InitialVector, static_cast<std::size_t>(BlockLength));
}

int KCIPHER::BeginSetKey(const std::uint8_t* key, int keyLength) {
    if (!BuffersPresent()) {
        Failed = 1;
        return -1;
    }
    int n = keyLength;
    if (n < 0 || key == nullptr) {
        n = 0;
    }
    if (n > MaxKeyLength) {
        n = MaxKeyLength;
    }
    const auto block = static_cast<std::size_t>(BlockLength);
    std::memset(InitialVector, 0xFF, block);
    std::memset(Feedback, 0xFF, block);
    std::memset(WorkBuffer, 0, block);
    std::memset(Schedule, 0, static_cast<std::size_t>(ScheduleSize));
    return n;
}

void KCIPHER::FinishSetKey(const std::uint8_t* initialVector) {
    const auto block = static_cast<std::size_t>(BlockLength);
    if (initialVector != nullptr) {
        std::memcpy(InitialVector, initialVector, block);
    } else {
        // InitialVector still holds the 0xFF fill from BeginSetKey, and the derived schedule must
        // be complete by now because this encrypts with it.
        EncryptBlock(InitialVector);
    }
    std::memcpy(Feedback, InitialVector, block);
}

int KCIPHER::EncodeBytes(const void* src, void* dst, int length) {
    if (Failed) {
        return 0;
    }
    const int L = BlockLength;
    int remaining = length > 0 ? length : 0;
    if (remaining > 0 && (src == nullptr || dst == nullptr)) {
        return 0;
    }
    const auto* in = static_cast<const std::uint8_t*>(src);
    auto* out = static_cast<std::uint8_t*>(dst);
    if (remaining > 0 && OverlapsPartly(in, out, remaining)) {
        // Encoding in place is safe; a shifted overlap is made into that case first.
        std::memmove(out, in, static_cast<std::size_t>(remaining));
        in = out;
    }
    // With L = 64 and 150 bytes, two blocks are chained here and 22 bytes are left for the tail.
    while (remaining >= L) {
        XorBytes(out, in, Feedback, L);
        EncryptBlock(out);
        XorBytes(Feedback, Feedback, out, L);  // the chaining value accumulates the ciphertext
        in += L;
        out += L;
        remaining -= L;
    }
    if (remaining > 0) {
        // The tail encrypts a copy of the chaining value and XORs only the bytes it needs, so the
        // output is as long as the input.
        std::memcpy(WorkBuffer, Feedback, static_cast<std::size_t>(L));
        EncryptBlock(WorkBuffer);
        XorBytes(out, in, WorkBuffer, remaining);
    }
    std::memset(WorkBuffer, 0, static_cast<std::size_t>(L));
    // Virtual: a derived class whose schedule changes while it runs, such as KUSERCIPHER, also
    // restores that state here.
    Reset();
    return 1;
}

int KCIPHER::DecodeBytes(const void* src, void* dst, int length) {
    if (Failed) {
        return 0;
    }
    const int L = BlockLength;
    int remaining = length > 0 ? length : 0;
    if (remaining > 0 && (src == nullptr || dst == nullptr)) {
        return 0;
    }
    auto* data = static_cast<std::uint8_t*>(dst);
    if (remaining > 0 && src != dst) {
        std::memmove(data, src, static_cast<std::size_t>(remaining));
    }
    // The chaining value alternates between Feedback and WorkBuffer instead of being copied
    // after every block.
    std::uint8_t* chain = Feedback;
    std::uint8_t* next = WorkBuffer;
    while (remaining >= L) {
        // Must come before DecryptBlock, which overwrites the ciphertext that the next chaining
        // value needs.
        XorBytes(next, data, chain, L);
        DecryptBlock(data);
        XorBytes(data, data, chain, L);
        std::uint8_t* const used = chain;
        chain = next;
        next = used;
        data += L;
        remaining -= L;
    }
    // After an odd number of blocks the current value lies in WorkBuffer, but the tail below reads
    // Feedback.
    if (chain != Feedback) {
        std::memcpy(Feedback, chain, static_cast<std::size_t>(L));
    }
    if (remaining > 0) {
        // The tail is a stream in both directions: the same encryption of the chaining value.
        std::memcpy(WorkBuffer, Feedback, static_cast<std::size_t>(L));
        EncryptBlock(WorkBuffer);
        XorBytes(data, data, WorkBuffer, remaining);
    }
    std::memset(WorkBuffer, 0, static_cast<std::size_t>(L));
    Reset();
    return 1;
}

}  // namespace tq
