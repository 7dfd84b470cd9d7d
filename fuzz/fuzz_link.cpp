/*
 * Carries the library's serial traffic in memory: a write empties the queue and is handed to
 * Respond, whose answer is queued for the reads that follow. CardLink answers from a 1024-byte
 * card that successful writes change, while the settings of QueueLink make reads short or
 * miscounted. BindLink must run before the library uses a port, and ResetLibrary takes the link
 * away again. The queue and the library's globals are shared without locking, so one thread has to
 * do it all.
 */
#include "fuzz_link.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tqcardreader.h>

#include "link/serial_port.h"

namespace tq::fuzz {

void Violation(const char* rule) {
    std::fprintf(stderr, "rule broken: %s\n", rule);
    std::abort();
}

std::uint32_t QueueLink::WritePort(const std::uint8_t* data, std::uint16_t length) {
    // The real port discards unread input before every write.
    Reset();
    // Counted before Respond, so failed and short writes count as attempts too.
    ++writes;
    return Respond(data, length);
}

// Never waits: an empty queue gives 0. With 20 bytes queued, readChunk 7 and overReport 3, a read
// of 25 copies 7 bytes and returns 10.
std::uint32_t QueueLink::ReadPort(std::uint8_t* buffer, std::uint16_t length) {
    std::size_t count = tail_ - head_;
    if (count > length) {
        count = length;
    }
    if (readChunk != 0 && count > readChunk) {
        count = readChunk;
    }
    std::memcpy(buffer, queue_ + head_, count);
    head_ += count;
    return static_cast<std::uint32_t>(count) + (count != 0 ? overReport : 0);
}

std::uint32_t QueueLink::BytesQueued() {
    if (head_ == tail_) {
        return phantomInput ? 1 : 0;
    }
    return static_cast<std::uint32_t>(tail_ - head_);
}

bool QueueLink::PurgePort() {
    ++purges;
    Reset();
    return true;
}

// Reading does not free space, only Reset does. With tail_ at 4000, a push of 200 keeps the first
// 96 bytes.
void QueueLink::Push(const std::uint8_t* bytes, std::size_t count) {
    if (count > kQueueBytes - tail_) {
        count = kQueueBytes - tail_;  // a driver queue overflows by dropping
    }
    std::memcpy(queue_ + tail_, bytes, count);
    tail_ += count;
}

void QueueLink::PushFrame(std::uint8_t station, std::uint8_t command, std::uint8_t status,
                          const std::uint8_t* data, std::size_t count) {
    const std::uint8_t head[4] = {kFrameStart, station, command, status};
    Push(head, sizeof head);
    // The start byte and the station stay out of the check: command 0x10, status 0xF0 and data 01
    // 02 close with 0xE3.
    const auto check = static_cast<std::uint8_t>(command ^ status ^ XorOfBytes(data, count));
    Push(data, count);
    Push(&check, 1);
}

std::uint8_t XorOfBytes(const std::uint8_t* bytes, std::size_t count) {
    std::uint8_t check = 0;
    for (std::size_t i = 0; i < count; ++i) {
        check ^= bytes[i];
    }
    return check;
}

void QueueLink::Reset() {
    head_ = 0;
    tail_ = 0;
}

std::uint16_t ResponseLengthFor(std::uint8_t command) {
    const ReaderCommand* row = FindReaderCommand(command);
    return row != nullptr ? row->answerBytes : 0;
}

std::uint32_t CardLink::Respond(const std::uint8_t* request, std::uint16_t length) {
    // Three leading bytes and the closing XOR are the least a request can have; a shorter one
    // counts as written but gets no answer.
    if (length < 4) {
        return length;
    }
    const std::uint8_t cmd = request[2];
    const std::uint8_t* data = request + 3;
    const std::uint16_t dataLength = static_cast<std::uint16_t>(length - 4);
    constexpr std::uint8_t kOk = 0xF0;
    constexpr std::uint8_t kFailed = 0xF1;
    constexpr std::uint8_t kNoCard = 0xF3;
    const bool needsCard = cmd == command::ReadBlock || cmd == command::WriteBlock ||
                           cmd == command::ReadSerial || cmd == command::ReadWholeCard ||
                           cmd == command::WriteChunk;
    std::uint8_t answer[1024] = {};
    std::size_t answerLength = ResponseLengthFor(cmd) > 5 ? ResponseLengthFor(cmd) - 5u : 0u;
    std::uint8_t status = kOk;
    if (needsCard && !present) {
        status = kNoCard;
    } else if (cmd == command::ReadBlock) {
        if (dataLength >= 1 && data[0] < 64) {
            std::memcpy(answer, card + 16 * data[0], 16);
        } else {
            status = kFailed;
        }
    } else if (cmd == command::WriteBlock) {
        if (dataLength >= 17 && data[0] >= 1 && data[0] < 64) {
            std::memcpy(card + 16 * data[0], data + 1, 16);
        } else {
            status = kFailed;
        }
    } else if (cmd == command::ReadSerial) {
        std::memcpy(answer, card, 4);
    } else if (cmd == command::ReadWholeCard) {
        std::memcpy(answer, card, 1024);
    } else if (cmd == command::WriteChunk) {
        const int sector = dataLength >= 1 ? data[0] : 99;
        // One sector byte plus the blocks: three for sector 0, whose block 0 is never written, and
        // four for the others. Sector 5 starts at block 20.
        const std::size_t expected = sector == 0 ? 49u : 65u;
        if (sector < 16 && dataLength == expected) {
            const int first = sector == 0 ? 1 : 4 * sector;
            std::memcpy(card + 16 * first, data + 1, expected - 1);
        } else {
            status = kFailed;
        }
    }
    if (status != kOk) {
        std::memset(answer, 0, sizeof answer);
    }
    PushFrame(Station, cmd, status, answer, answerLength);
    return length;
}

void BindLink(CRW_TK5Pro& link) {
    BoundReader = &link;
    CurrentPort = 0;
    OpenPort(0);
}

void ResetLibrary() {
    // Closed first, while the link and its port entry still exist.
    TQClose();
    for (PortHandle& entry : PortTable) {
        entry = kNoPort;
    }
    CurrentPort = 0;
    BoundReader = nullptr;
}

}  // namespace tq::fuzz
