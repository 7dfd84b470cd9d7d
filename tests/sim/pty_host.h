#pragma once
// The host's end of the simulator's pty for tests: raw reads and writes on
// the slave, frames built here independently of the simulator's code.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tqsim/simulator.h"

namespace tq::sim::testing {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// AA, station, command, data, XOR of command and data.
Bytes Request(std::uint8_t command, const Bytes& data = {}, std::uint8_t station = 1);
// AA, station, command, status, data, XOR of command, status and data.
Bytes Response(std::uint8_t command, std::uint8_t status, const Bytes& data = {},
               std::uint8_t station = 1);

class PtyHost {
  public:
    explicit PtyHost(const std::string& path);
    ~PtyHost();
    PtyHost(const PtyHost&) = delete;
    PtyHost& operator=(const PtyHost&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Send(const Bytes& bytes);
    // Until `count` bytes have arrived or `timeout` has passed.
    Bytes Read(std::size_t count, std::chrono::milliseconds timeout);
    // Until nothing has arrived for `silence`.
    Bytes ReadUntilSilent(std::chrono::milliseconds silence,
                          std::chrono::milliseconds limit = 3000ms);

  private:
    int fd_ = -1;
};

// A card whose every byte tells where it is, with serial 0x11223344.
CardBytes PatternCard();
Bytes ToBytes(const CardBytes& card);

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

// A started simulator with a pattern card and a host on its pty. Answers
// come at once (no pacing) unless a test asks for timing.
class SimTest : public ::testing::Test {
  protected:
    static Options FastOptions();
    void Start(Options options = FastOptions());
    // Sends `request`, waits until the simulator is done with it and
    // returns what arrived.
    Bytes Exchange(const Bytes& request);

    std::unique_ptr<Simulator> sim_;
    std::unique_ptr<PtyHost> host_;
};

}  // namespace tq::sim::testing
