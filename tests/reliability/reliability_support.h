#pragma once
// Helpers shared by the reliability suites: a genuine card, waiting until
// the simulator has answered everything it was sent, and sector views.

#include <gtest/gtest.h>
#include <tqcardreader.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "card_builder.h"
#include "sim_fixture.h"

namespace tq::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Pattern(std::size_t length, std::uint8_t seed) {
    Bytes data(length);
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = static_cast<std::uint8_t>(seed + 7 * i + (i >> 8));
    }
    return data;
}

inline CardRecipe GenuineCard() {
    CardRecipe recipe;
    recipe.letter = 'a';  // type 2
    recipe.password = "1234567890";
    recipe.publishOperator = "operator-01";
    recipe.data = Pattern(100, 1);
    return recipe;
}

// Waits until the simulator has dealt with every request it has seen, late
// answers included, so that nothing it still owes can arrive in the middle
// of the next exchange.
inline void Quiesce(const sim::Simulator& simulator) {
    std::uint32_t last = 0xFFFFFFFFu;
    for (int round = 0; round < 100; ++round) {
        const sim::Counters c = simulator.GetCounters();
        std::uint32_t seen = c.otherStation;
        for (std::uint32_t n : c.requests) {
            seen += n;
        }
        ASSERT_TRUE(simulator.WaitForHandled(seen, std::chrono::milliseconds(5000)));
        if (seen == last) {
            return;
        }
        last = seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    FAIL() << "the simulator never went quiet";
}

// Bytes the whole-card write may change in sector s (block 0 is never written).
inline Bytes SectorBytes(const Card& card, int sector) {
    const std::size_t first = sector == 0 ? 16 : 64u * static_cast<unsigned>(sector);
    const std::size_t end = 64u * static_cast<unsigned>(sector + 1);
    return Bytes(card.begin() + static_cast<std::ptrdiff_t>(first),
                 card.begin() + static_cast<std::ptrdiff_t>(end));
}

inline short StatusNow() {
    char text[64];
    return TQGetMessage(text, sizeof text);
}

}  // namespace tq::testing
