#include "wire_trace.h"

#include <algorithm>
#include <cstdio>

#include "tqsim/card.h"

namespace tq::sim {
namespace {

// Key A and key B of a trailer whose 16 bytes start at `at` in a frame: the
// deployment's sector key, the card's header, operator and password.
void MarkTrailerSecrets(std::vector<bool>& hidden, std::size_t at) {
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        if ((i < 6 || i >= 10) && at + i < hidden.size()) {
            hidden[at + i] = true;
        }
    }
}

// The XOR closing a frame of `length` bytes at `at`, when the frame hides any
// byte: XORed with the bytes shown it would give the XOR of the hidden ones.
void HideCheckOf(std::vector<bool>& hidden, std::size_t at, std::size_t length) {
    if (length == 0 || at + length > hidden.size()) {
        return;
    }
    const auto first = hidden.begin() + static_cast<std::ptrdiff_t>(at);
    if (std::find(first, first + static_cast<std::ptrdiff_t>(length), true) != first + length) {
        hidden[at + length - 1] = true;
    }
}

// Requests carry card bytes after AA, station, command and block or sector.
constexpr std::size_t kRequestData = 4;
// Answers carry them after AA, station, command and status.
constexpr std::size_t kAnswerData = 4;

std::string Hex2(unsigned value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

}  // namespace

std::string HexBytes(std::span<const std::uint8_t> bytes, std::size_t indent,
                     const std::vector<bool>& hidden) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            if (i % 32 == 0) {
                out += '\n';
                out.append(indent, ' ');
            } else {
                out += ' ';
            }
        }
        if (i < hidden.size() && hidden[i]) {
            out += "**";
            continue;
        }
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::vector<bool> RequestSecrets(std::span<const std::uint8_t> frame) {
    std::vector<bool> hidden(frame.size(), false);
    if (frame.size() <= kRequestData) {
        return hidden;
    }
    const std::uint8_t cmd = frame[2];
    if (cmd == command::WriteBlock && IsTrailer(frame[3])) {
        MarkTrailerSecrets(hidden, kRequestData);
    } else if (cmd == command::WriteChunk) {
        // Sector 0's chunk carries blocks 1-3, the others all four blocks.
        const std::size_t blocks = frame[3] == 0 ? 3 : 4;
        MarkTrailerSecrets(hidden, kRequestData + (blocks - 1) * kBlockSize);
    }
    HideCheckOf(hidden, 0, frame.size());
    return hidden;
}

std::vector<bool> AnswerSecrets(std::span<const std::uint8_t> request, std::size_t answerAt,
                                std::size_t wireBytes) {
    std::vector<bool> hidden(wireBytes, false);
    const std::uint8_t cmd = request[2];
    if (cmd == command::ReadBlock && request.size() > 3 && IsTrailer(request[3])) {
        MarkTrailerSecrets(hidden, answerAt + kAnswerData);
    } else if (cmd == command::ReadCard) {
        for (std::size_t block = 3; block < kBlockCount; block += 4) {
            MarkTrailerSecrets(hidden, answerAt + kAnswerData + block * kBlockSize);
        }
    }
    HideCheckOf(hidden, answerAt, ResponseLength(cmd));
    return hidden;
}

std::string DescribeRequest(std::span<const std::uint8_t> frame) {
    const std::uint8_t cmd = frame[2];
    std::string text = Hex2(cmd) + " " + CommandName(cmd);
    if ((cmd == command::ReadBlock || cmd == command::WriteBlock) && frame.size() > 4) {
        text += " " + std::to_string(frame[3]);
    } else if (cmd == command::WriteChunk && frame.size() > 4) {
        text += " sector " + std::to_string(frame[3]);
    } else if (cmd == command::ReadSerial && frame.size() > 4) {
        text += " with text";
    }
    return text;
}

std::string DescribeStatus(std::uint8_t status, std::uint8_t notReady) {
    std::string text = Hex2(status);
    if (status == kStatusOk) {
        return text + " ok";
    }
    if (status == notReady) {
        return text + " not ready (no card)";
    }
    if (status == kStatusFailed) {
        return text + " refused by the card";
    }
    return text + " failed";
}

}  // namespace tq::sim
