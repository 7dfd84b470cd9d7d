#pragma once
// What the polling saw (card placed and removed, reader lost and back), kept
// as the current state and handed to every listener of the event stream.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace tq::bridge {

struct Event {
    std::uint64_t id = 0;
    std::string type;  // "card-placed", "card-removed", "reader-lost", "reader-back"
    std::string data;  // JSON text
};

struct ReaderState {
    bool open = false;   // the bridge holds a context with the reader answering
    bool lost = false;   // the reader stopped answering
    bool card = false;   // a card is on the reader
    std::string number;  // its card number, ten digits
    std::uint64_t lastId = 0;
};

class EventHub {
  public:
    ReaderState State() const;

    // Updates the state from one observation and publishes what changed.
    void ObserveCard(bool present, const std::string& number);
    void ObserveReader(bool open, bool lost);

    // Waits until an event later than `after` exists or the time passes;
    // returns the next one after `after` (type empty when none).
    Event WaitAfter(std::uint64_t after, std::chrono::milliseconds timeout);
    // Wakes every waiter (shutdown).
    void Close();
    bool Closed() const;

  private:
    void Publish(const std::string& type, const std::string& data);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ReaderState state_;
    static constexpr std::size_t kKept = 64;
    Event recent_[kKept];
    bool closed_ = false;
};

}  // namespace tq::bridge
