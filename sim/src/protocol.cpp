/*
 * Describes the request and answer frames and finds requests in a raw byte stream. One table of
 * data lengths serves both to tell which commands exist and to work out where a frame ends. The
 * scanner looks only at the front of the input and reports a whole frame with its length, bytes
 * that cannot be a frame, or too few bytes to tell. It keeps no state, so the caller scans again
 * from the start once more input has come.
 */
#include "tqsim/protocol.h"

namespace tq::sim {
namespace {

// Request data length of the commands with a fixed request; -1 for the
// commands whose length depends on their data, -2 for unknown commands.
constexpr int kVariable = -1;
constexpr int kUnknown = -2;

// Counts only the data between the command byte and the XOR byte; the frame adds four bytes around
// it. Authenticate, with 8 data bytes, thus takes 12 bytes on the wire.
int FixedRequestLength(std::uint8_t command) {
    switch (command) {
        case command::Probe:
        case command::E6:
        case command::ReadCard:
            return 0;
        case command::Authenticate:
            return 8;
        case command::E2:
        case command::WriteBlock:
            return 17;
        case command::ReadBlock:
        case command::Beep:
            return 1;
        case command::E8:
            return 5;
        case command::E9:
        case command::EA:
            return 6;
        case command::ReadSerial:
        case command::WriteChunk:
            return kVariable;
        default:
            return kUnknown;
    }
}

}  // namespace

bool IsKnownCommand(std::uint8_t command) {
    return FixedRequestLength(command) != kUnknown;
}

bool NeedsCard(std::uint8_t command) {
    switch (command) {
        case command::Authenticate:
        case command::E2:
        case command::ReadBlock:
        case command::WriteBlock:
        case command::ReadSerial:
        case command::ReadCard:
        case command::WriteChunk:
            return true;
        default:
            return false;
    }
}

// The five fixed bytes are start, station, command, status and XOR; data goes between the last
// two. An unknown command gives 0.
std::size_t ResponseLength(std::uint8_t command) {
    switch (command) {
        case command::ReadBlock:
            return 5 + kBlockSize;
        case command::ReadSerial:
            return 5 + 4;
        case command::ReadCard:
            return 5 + kCardSize;
        default:
            return IsKnownCommand(command) ? 5 : 0;
    }
}

const char* CommandName(std::uint8_t command) {
    switch (command) {
        case command::Probe:
            return "probe";
        case command::Authenticate:
            return "authenticate";
        case command::E2:
            return "command E2";
        case command::ReadBlock:
            return "read block";
        case command::WriteBlock:
            return "write block";
        case command::Beep:
            return "beep";
        case command::E6:
            return "command E6";
        case command::ReadSerial:
            return "read serial";
        case command::E8:
            return "command E8";
        case command::E9:
            return "command E9";
        case command::EA:
            return "command EA";
        case command::ReadCard:
            return "read card";
        case command::WriteChunk:
            return "write chunk";
        default:
            return "unknown";
    }
}

std::uint8_t XorOf(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (const std::uint8_t b : bytes) {
        x = static_cast<std::uint8_t>(x ^ b);
    }
    return x;
}

Scan ScanRequest(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return {};
    }
    if (bytes[0] != kFrameStart) {
        return {ScanResult::kNotAFrame, 0};
    }
    if (bytes.size() < 3) {
        return {};
    }
    const std::uint8_t cmd = bytes[2];
    const int fixed = FixedRequestLength(cmd);
    if (fixed == kUnknown) {
        return {ScanResult::kNotAFrame, 0};
    }
    std::size_t total = 0;
    if (cmd == command::ReadSerial) {
        // The text has no length and no zero byte inside; the frame ends at
        // the first byte that equals the XOR of the command and the text so far.
        std::uint8_t x = cmd;
        for (std::size_t p = 3;; ++p) {
            // Here p - 3 text bytes have been passed, so a text of exactly kMaxTextRequest bytes
            // can still be closed by the byte after it.
            if (p - 3 > kMaxTextRequest) {
                return {ScanResult::kNotAFrame, 0};
            }
            if (p >= bytes.size()) {
                return {};
            }
            // For the text bytes 0x41 0x42 the closing byte is the command XOR 0x03. An empty text
            // closes at index 3 with the command byte repeated.
            if (bytes[p] == x) {
                return {ScanResult::kFrame, p + 1};
            }
            // Tested after the XOR match because the closing byte may itself be zero, when the
            // text XORs to the command's value.
            if (bytes[p] == 0) {
                return {ScanResult::kNotAFrame, 0};
            }
            x = static_cast<std::uint8_t>(x ^ bytes[p]);
        }
    }
    if (cmd == command::WriteChunk) {
        if (bytes.size() < 4) {
            return {};
        }
        // Sector 0 carries blocks 1..3 (block 0 is never written), the others all four.
        total = 4 + (bytes[3] == 0 ? 1 + 3 * kBlockSize : 1 + 4 * kBlockSize);
    } else {
        total = 4 + static_cast<std::size_t>(fixed);
    }
    if (bytes.size() < total) {
        return {};
    }
    // The span runs from the command through the XOR byte, so a good frame cancels to zero; the
    // start and station bytes are not covered.
    if (XorOf(bytes.subspan(2, total - 2)) != 0) {
        return {ScanResult::kNotAFrame, 0};
    }
    return {ScanResult::kFrame, total};
}

}  // namespace tq::sim
