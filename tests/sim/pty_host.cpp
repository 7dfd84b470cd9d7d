/*
 * Gives the tests a byte-level peer for the simulator, plus the card, directory and file helpers
 * around it. Start puts the pattern card in, starts the simulator and opens its slave path;
 * Exchange then sends one frame, waits on the handled counter and drains the pty. Both pointers
 * are null until Start has run, so it has to come first. Reads hand back whatever came in when
 * time runs out instead of failing, which leaves the verdict to the caller's comparison.
 */
#include "pty_host.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tq::sim::testing {

Bytes Request(std::uint8_t command, const Bytes& data, std::uint8_t station) {
    Bytes frame{0xAA, station, command};
    // The start byte and station stay out of the checksum: Request(0xE3, {5}) ends in E3 ^ 05 =
    // E6.
    std::uint8_t x = command;
    for (const std::uint8_t b : data) {
        frame.push_back(b);
        x ^= b;
    }
    frame.push_back(x);
    return frame;
}

Bytes Response(std::uint8_t command, std::uint8_t status, const Bytes& data, std::uint8_t station) {
    Bytes frame{0xAA, station, command, status};
    std::uint8_t x = static_cast<std::uint8_t>(command ^ status);
    for (const std::uint8_t b : data) {
        frame.push_back(b);
        x ^= b;
    }
    frame.push_back(x);
    return frame;
}

PtyHost::PtyHost(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    termios tio{};
    tcgetattr(fd_, &tio);
    // Without raw mode the terminal layer would echo, translate or hold back bytes of a binary
    // frame.
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
}

PtyHost::~PtyHost() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void PtyHost::Send(const Bytes& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

Bytes PtyHost::Read(std::size_t count, std::chrono::milliseconds timeout) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The cast drops fractions, so under a millisecond counts as none left. Stopping here also
        // keeps a negative timeout, which means forever, away from poll.
        if (left.count() <= 0) {
            break;
        }
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        std::uint8_t buffer[2048];
        // Bytes beyond `count` stay in the pty for the next read.
        const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - out.size()));
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

Bytes PtyHost::ReadUntilSilent(std::chrono::milliseconds silence, std::chrono::milliseconds limit) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + limit;
    // Each poll grants a new `silence`, while `limit` bounds a peer that never goes quiet.
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(silence.count())) <= 0) {
            break;
        }
        std::uint8_t buffer[2048];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

CardBytes PatternCard() {
    CardBytes card{};
    for (std::size_t i = 0; i < card.size(); ++i) {
        // Since 7 is odd, no value repeats within 256 bytes, and i / 256 shifts the next run: byte
        // 16 is 0x71, byte 272 is 0x72.
        card[i] = static_cast<std::uint8_t>(i * 7 + i / 256 + 1);
    }
    card[0] = 0x44;
    card[1] = 0x33;
    card[2] = 0x22;
    card[3] = 0x11;
    return card;
}

TempDir::TempDir() {
    char name[] = "/tmp/tqsim-test-XXXXXX";
    if (mkdtemp(name) != nullptr) {
        path_ = name;
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes ToBytes(const CardBytes& card) {
    return Bytes(card.begin(), card.end());
}

Options SimTest::FastOptions() {
    Options options;
    options.baud = 0;
    options.turnaround = std::chrono::milliseconds(0);
    return options;
}

void SimTest::Start(Options options) {
    sim_ = std::make_unique<Simulator>(std::move(options));
    sim_->InsertCard(PatternCard());
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    host_ = std::make_unique<PtyHost>(sim_->SlavePath());
    ASSERT_TRUE(host_->ok());
}

Bytes SimTest::Exchange(const Bytes& request) {
    // Taken before sending, because a fast simulator could have counted the request already by the
    // time a later reading was made.
    const std::uint32_t before = sim_->GetCounters().handled;
    host_->Send(request);
    EXPECT_TRUE(sim_->WaitForHandled(before + 1, 2000ms));
    // The answer is written whole once the request is handled; what is not
    // in the pty within a few ms was never sent.
    return host_->ReadUntilSilent(20ms);
}

}  // namespace tq::sim::testing
