#pragma once
// Ctrl-C and termination during a card transfer. A transfer that has begun
// must finish or fail by itself: cut off between two chunks it leaves a card
// of which half is new. While a HoldSignals lives, SIGINT and SIGTERM (the
// console's Ctrl-C and Ctrl-Break on Windows) are held; the command then
// reports what it wrote and the tool ends with kExitInterrupted.

namespace tq::tool {

inline constexpr int kExitInterrupted = 130;  // as shells report a Ctrl-C

class HoldSignals {
  public:
    HoldSignals();
    ~HoldSignals();
    HoldSignals(const HoldSignals&) = delete;
    HoldSignals& operator=(const HoldSignals&) = delete;
};

// The signal held during a transfer since the start (0 for none).
int HeldSignal();
// "SIGINT (Ctrl-C)", "SIGTERM".
const char* SignalName(int signal);
// After a command: when a signal was held, says so on stderr and returns
// true; the caller then ends with kExitInterrupted.
bool StopForHeldSignal();

}  // namespace tq::tool
