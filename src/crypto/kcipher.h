#pragma once

#include <cstdint>

namespace tq {

// dst[k] := a[k] XOR b[k] for k in 0..count-1, whole 32-bit words first and the last 0-3
// bytes after them. dst may be a or b itself; a count of zero or less does nothing.
void XorBytes(void* dst, const void* a, const void* b, int count);

// Base of the library's block ciphers. It owns the buffers every cipher needs and runs the
// chaining mode over the derived class's one-block operations:
//   C[i] = E(P[i] XOR F[i]),  F[1] = InitialVector,  F[i+1] = F[i] XOR C[i],
// and a tail of r < BlockLength bytes is XORed with the first r bytes of E(F[n+1]). Every
// EncodeBytes/DecodeBytes call starts from InitialVector and ends with Reset, so the same input
// always gives the same output.
//
// The data members keep the order and widths the library's other parts were written against;
// only the cipher itself writes them.
class KCIPHER {
  public:
    // Releases InitialVector, WorkBuffer, Feedback and Schedule, each only if it was obtained.
    virtual ~KCIPHER();
    // Assigns BlockLength, MaxKeyLength and ScheduleSize the class's constants.
    virtual void SetParameters() = 0;
    // Restores the chaining value of a fresh call: Feedback := InitialVector.
    virtual void Reset();
    // Both work in place on exactly BlockLength bytes.
    virtual void EncryptBlock(std::uint8_t* block) = 0;
    virtual void DecryptBlock(std::uint8_t* block) = 0;
    // Keys the cipher. keyLength is clamped into 0..MaxKeyLength. With initialVector null the
    // initial vector becomes the encryption of an all-0xFF block under the new key. A failure
    // shows only in Failed.
    virtual void SetKey(const std::uint8_t* key, int keyLength,
                        const std::uint8_t* initialVector) = 0;

    // Return 1 when done; 0 when the cipher is Failed (or a buffer is null with a positive
    // length), in which case nothing is written and nothing changes. src and dst may be the
    // same buffer, or even overlap. A length of zero or less writes nothing and returns 1.
    int EncodeBytes(const void* src, void* dst, int length);
    int DecodeBytes(const void* src, void* dst, int length);

    KCIPHER(const KCIPHER&) = delete;
    KCIPHER& operator=(const KCIPHER&) = delete;

    std::int32_t Failed;          // 1 once a buffer could not be obtained; never cleared
    std::uint8_t* WorkBuffer;     // BlockLength bytes; all zero between calls
    std::uint8_t* Feedback;       // BlockLength bytes; chaining value of the call in progress
    std::uint8_t* Schedule;       // ScheduleSize bytes; key schedule or key-stream state
    std::uint8_t* InitialVector;  // BlockLength bytes; chaining value every call starts from
    std::int32_t BlockLength;
    std::int32_t MaxKeyLength;
    std::int32_t ScheduleSize;

  protected:
    // Obtains the four buffers (zero-filled) and sets Failed if any is missing. The derived
    // constructor keys the cipher afterwards, unless Failed.
    KCIPHER(std::int32_t blockLength, std::int32_t maxKeyLength, std::int32_t scheduleSize);

    // First steps of every SetKey: clamps the key length and fills InitialVector and Feedback
    // with 0xFF, WorkBuffer and Schedule with zeros. Returns the clamped length, or -1 when
    // the cipher has no buffers to key (it is Failed).
    int BeginSetKey(const std::uint8_t* key, int keyLength);
    // Last steps of every SetKey: takes or makes the initial vector, then Feedback := it.
    void FinishSetKey(const std::uint8_t* initialVector);

  private:
    bool BuffersPresent() const;
};

}  // namespace tq
