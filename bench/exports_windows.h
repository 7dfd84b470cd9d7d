#pragma once
// exports_bench's Windows leg: TQCardReader.dll of a mingw32 build tree,
// called by tqhost.exe under Wine against the simulator's pty as a Wine COM
// port. tqhost.exe runs a session of export calls and prints each call's
// elapsed time.

#include <string>
#include <vector>

#include "card_builder.h"
#include "exports_rows.h"

namespace tq::bench {

// The exports tqhost.exe times, at 115200 baud, `reps` sessions, in the
// order of `nativeOrder` (the native leg's names).
std::vector<Row> RunWindows(const std::string& build, int reps, const testing::Card& personCard,
                            const testing::Card& data1Card,
                            const std::vector<std::string>& nativeOrder);

}  // namespace tq::bench
