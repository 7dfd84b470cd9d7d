#pragma once
// A simulated card reader/writer module on a pseudo-terminal, holding one
// 1K card. A host opens the pty's slave side (or a symlink to it, such as a
// Wine dosdevices/comN entry) as its serial port and talks the module's
// frame protocol; the simulator answers from its own thread with the
// module's timing, and can be told to misbehave (see tqsim/fault.h).
//
// Everything here is thread-safe: tests and the control input change the
// card and the faults while the host is talking.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tqsim/card.h"
#include "tqsim/fault.h"
#include "tqsim/protocol.h"

namespace tq::sim {

using Clock = std::chrono::steady_clock;

// One piece of what crossed the wire.
struct WireRecord {
    enum class Kind {
        kRequest,    // a complete request frame (also one for another station)
        kResponse,   // everything written for one request: noise, answer, extra bytes
        kDiscarded,  // bytes from the host that were not part of any request frame
    };
    Kind kind = Kind::kRequest;
    std::vector<std::uint8_t> bytes;
    Clock::time_point first;  // first byte seen (from the host) or written (to the host)
    Clock::time_point last;   // last byte seen or written
};

struct Counters {
    std::array<std::uint32_t, 256> requests{};   // request frames for this station, by command
    std::array<std::uint32_t, 256> responses{};  // answers written, by command of the request
    std::uint32_t handled = 0;       // requests done with: answered, withheld, or not ours
    std::uint32_t unanswered = 0;    // requests withheld by a fault
    std::uint32_t otherStation = 0;  // well-formed requests addressed to another station
    std::uint32_t badFrames = 0;     // frame starts dropped: unknown command, bad XOR, stale
    std::uint32_t discardedBytes = 0;
    std::uint32_t abandoned = 0;  // answers given up because the host stopped reading
};

struct Options {
    std::uint8_t station = 1;
    // Time the module takes after a request has arrived before it answers.
    std::chrono::microseconds turnaround{2000};
    // Wire pacing, 10 bits a byte, both ways; 0 sends and receives without delay.
    std::uint32_t baud = 115200;
    // Lose what the host sends while its side of the pty is set to another
    // line speed than `baud`, as a real module would hear only noise (a pty
    // carries the speed setting but not its effect). Needs baud != 0.
    bool strictBaud = false;
    // A real card reads key A of a trailer back as six zero bytes; the card
    // itself (and a saved dump) keeps the real key.
    bool keyAReadsAsZero = true;
    // Status byte of card commands while no card is on the reader.
    std::uint8_t notReadyStatus = kStatusNoCard;
    // An unfinished request frame is given up after this much silence, so a
    // cut-off request (a host that died mid-frame) cannot swallow the next
    // one; 0 waits for good. 50 ms is the line's interval between the bytes
    // of one frame, the most a host's own read waits between two bytes.
    std::chrono::milliseconds frameTimeout{50};
    // An answer the host does not read for this long is dropped.
    std::chrono::milliseconds writeStallTimeout{2000};
    // Oldest wire records are dropped beyond this many; 0 keeps all.
    std::size_t logLimit = 4096;
    // Also create this path as a symlink to the slave (an existing symlink
    // there is replaced; anything else is refused). Removed on Stop().
    std::string linkPath;
    // Leave the host's side of the pty in the pty's default (cooked) mode, as
    // a fresh device is, instead of making it raw; the host must set it up.
    bool cookedSlave = false;
    // Frame trace, one line per frame, to traceOut (stderr when null).
    bool trace = false;
    // The trace shows trailers' key A and key B (header, operator, password)
    // as "**" unless this is set.
    bool traceSecrets = false;
    std::FILE* traceOut = nullptr;
    // Called on the simulator's thread after a command has changed the card
    // and its answer has gone out. Keep it short; never call Stop() from it.
    std::function<void()> onCardWritten;
};

class Simulator {
  public:
    explicit Simulator(Options options = {});
    ~Simulator();  // stops
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens a new pty (slave in raw mode, held open by the simulator so the
    // host may close and reopen it), creates the link and starts answering.
    bool Start(std::string* error = nullptr);
    // Stops answering, joins the thread, removes the link and closes the pty.
    void Stop();
    bool Running() const;

    // The slave device ("/dev/pts/N"); empty before Start().
    const std::string& SlavePath() const;

    // The card. RemoveCard() keeps the card's bytes (the card in hand);
    // ReinsertCard() puts it back and fails when there never was one.
    void InsertCard(const CardBytes& card);
    bool ReinsertCard();
    void RemoveCard();
    bool CardPresent() const;
    // The card on the reader, or the one last taken away; empty if none.
    std::optional<CardBytes> Card() const;
    // Loads a dump and puts it on the reader; SaveCard writes Card().
    bool LoadCard(const std::string& path, std::string* error = nullptr);
    bool SaveCard(const std::string& path, std::string* error = nullptr) const;

    // Faults apply from the next request on; see tqsim/fault.h.
    void AddFault(const Fault& fault);
    bool AddFault(std::string_view faultText, std::string* error = nullptr);
    void ClearFaults();
    // Active faults, with the counts they have left.
    std::vector<Fault> Faults() const;

    // What crossed the wire since Start() or the last ClearLog().
    std::vector<WireRecord> Log() const;
    Counters GetCounters() const;
    void ClearLog();  // the log and the counters
    // Waits until `handled` reaches n; false on timeout.
    bool WaitForHandled(std::uint32_t n, std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tq::sim
