#pragma once
// In-memory reader links for the fuzzers. A link stands in for the serial
// port: what the library writes goes to Respond(), whose answer is queued
// for the library's reads. No heap is touched per exchange.

#include <cstddef>
#include <cstdint>

#include "link/reader.h"

namespace tq::fuzz {

// Stops the fuzzer with a crash that libFuzzer records, naming the broken rule.
[[noreturn]] void Violation(const char* rule);
inline void Require(bool holds, const char* rule) {
    if (!holds) {
        Violation(rule);
    }
}

class QueueLink : public CRW_TK5Pro {
  public:
    static constexpr std::size_t kQueueBytes = 4096;

    std::uint32_t WritePort(const std::uint8_t* data, std::uint16_t length) override;
    std::uint32_t ReadPort(std::uint8_t* buffer, std::uint16_t length) override;
    std::uint32_t BytesQueued() override;
    bool PurgePort() override;

    // Queues bytes as if the reader had sent them.
    void Push(const std::uint8_t* bytes, std::size_t count);
    // A complete response frame with its closing XOR.
    void PushFrame(std::uint8_t station, std::uint8_t command, std::uint8_t status,
                   const std::uint8_t* data, std::size_t count);
    void Reset();

    // Largest count one ReadPort hands out (0: no limit).
    std::size_t readChunk = 0;
    // BytesQueued reports input even when there is none.
    bool phantomInput = false;
    // ReadPort reports this many bytes more than it delivered.
    std::uint32_t overReport = 0;
    std::uint32_t writes = 0;
    std::uint32_t purges = 0;

  protected:
    // The reader's side: sees each request that was written whole. Returns
    // the count WritePort reports (the full length for a good write).
    virtual std::uint32_t Respond(const std::uint8_t* request, std::uint16_t length) = 0;

  private:
    std::uint8_t queue_[kQueueBytes] = {};
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

// A well-behaved module holding one card: answers every command as the
// reader would, with status 240.
class CardLink : public QueueLink {
  public:
    std::uint8_t card[1024] = {};
    bool present = true;

  protected:
    std::uint32_t Respond(const std::uint8_t* request, std::uint16_t length) override;
};

// The XOR of `count` bytes, as a frame closes with it.
std::uint8_t XorOfBytes(const std::uint8_t* bytes, std::size_t count);

// Response length (frame header and XOR included) of each command the
// library sends, from its row of the command set; 0 for a byte without one.
std::uint16_t ResponseLengthFor(std::uint8_t command);

// Makes every port operation of the library reach `link` on port 1.
void BindLink(CRW_TK5Pro& link);

// Ends any context the library holds and unbinds the link.
void ResetLibrary();

}  // namespace tq::fuzz
