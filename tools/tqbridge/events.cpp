/*
 * Turns repeated card and reader observations into numbered events, published only on a change.
 * Events go into a ring that waiting listeners read by id, so each listener keeps its own
 * position. One mutex guards state, ring and closed flag.
 */
#include "events.h"

#include <nlohmann/json.hpp>

namespace tq::bridge {

ReaderState EventHub::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// Callers must hold mutex_, since this takes no lock itself.
void EventHub::Publish(const std::string& type, const std::string& data) {
    Event& e = recent_[(state_.lastId + 1) % kKept];
    e.id = ++state_.lastId;
    e.type = type;
    e.data = data;
    changed_.notify_all();
}

void EventHub::ObserveCard(bool present, const std::string& number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (present == state_.card && (!present || number == state_.number)) {
        return;
    }
    // A swap without a gap publishes a removal of the old number before the new placement.
    if (state_.card && (!present || number != state_.number)) {
        Publish("card-removed", nlohmann::json{{"number", state_.number}}.dump());
    }
    state_.card = present;
    state_.number = present ? number : "";
    if (present) {
        Publish("card-placed", nlohmann::json{{"number", number}}.dump());
    }
}

void EventHub::ObserveReader(bool open, bool lost) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasLost = state_.lost;
    state_.open = open;
    state_.lost = lost;
    if (lost && !wasLost) {
        // A lost reader takes its card along, so a card still there afterwards is published as
        // placed again.
        if (state_.card) {
            state_.card = false;
            Publish("card-removed", nlohmann::json{{"number", state_.number}}.dump());
            state_.number.clear();
        }
        Publish("reader-lost", "{}");
    } else if (!lost && wasLost) {
        Publish("reader-back", "{}");
    }
}

Event EventHub::WaitAfter(std::uint64_t after, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || state_.lastId > after; });
    // Timeout and Close both end here with id 0, but an event already pending is still delivered
    // after Close.
    if (state_.lastId <= after) {
        return {};
    }
    // Events older than what is kept are skipped: the state says where things stand.
    std::uint64_t next = after + 1;
    // With lastId 100 and after 10, ids 37 to 100 remain, so next becomes 37.
    if (state_.lastId - after > kKept) {
        next = state_.lastId - kKept + 1;
    }
    return recent_[next % kKept];
}

void EventHub::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool EventHub::Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

}  // namespace tq::bridge
