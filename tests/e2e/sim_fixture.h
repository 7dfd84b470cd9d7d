#pragma once
// End-to-end fixture: the library (linked in) talks over a real pty to the
// reader simulator, which holds the card.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tqcardreader.h>

#include <chrono>
#include <string>
#include <vector>

#include "card_builder.h"
#include "tqsim/simulator.h"

namespace tq::testing {

inline constexpr unsigned short kPort = 5;
inline constexpr unsigned int kBaud = 115200;

class SimTest : public ::testing::Test {
  protected:
    sim::Simulator sim;

    SimTest() : sim(MakeOptions()) {}
    static sim::Options MakeOptions() {
        sim::Options options;
        options.baud = kBaud;
        return options;
    }

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        setenv("TQCARD_COM5", sim.SlavePath().c_str(), 1);
    }
    void TearDown() override {
        TQClose();
        sim.Stop();
        unsetenv("TQCARD_COM5");
    }

    // Opens the reader and forgets the open's own traffic.
    void OpenReader() {
        ASSERT_EQ(TQOpen(kPort, kBaud), 1);
        sim.ClearLog();
    }

    void Insert(const CardRecipe& recipe) { sim.InsertCard(BuildCard(recipe)); }
    Card OnCard() const { return *sim.Card(); }

    static std::string Message() {
        char text[256] = {};
        TQGetMessageUtf8(text, sizeof text);
        return text;
    }

    // Request frames the simulator received, in order.
    std::vector<std::vector<std::uint8_t>> Requests() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (const sim::WireRecord& r : sim.Log()) {
            if (r.kind == sim::WireRecord::Kind::kRequest) {
                out.push_back(r.bytes);
            }
        }
        return out;
    }
    std::uint32_t RequestCount(std::uint8_t command) const {
        return sim.GetCounters().requests[command];
    }
};

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace tq::testing
