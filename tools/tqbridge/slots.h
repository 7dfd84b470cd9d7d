#pragma once
// Connection slots of one listener: a total, and a share per peer below it,
// so that one client cannot take every slot.

#include <map>
#include <mutex>
#include <string>

namespace tq::bridge {

class Slots {
  public:
    Slots(int total, int perPeer) : cap_(total), perPeer_(perPeer) {}

    // Takes a slot for `peer`, or false when the listener or the peer is full.
    bool Take(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = peers_.find(peer);
        const int mine = it == peers_.end() ? 0 : it->second;
        if (total_ >= cap_ || mine >= perPeer_) {
            return false;
        }
        ++peers_[peer];
        ++total_;
        return true;
    }
    // Gives back a slot `peer` took.
    void Give(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = peers_.find(peer);
        if (it == peers_.end()) {
            return;
        }
        --total_;
        if (--it->second == 0) {
            peers_.erase(it);
        }
    }
    int Total() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return total_;
    }
    int Of(const std::string& peer) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = peers_.find(peer);
        return it == peers_.end() ? 0 : it->second;
    }

  private:
    mutable std::mutex mutex_;
    const int cap_;
    const int perPeer_;
    int total_ = 0;
    std::map<std::string, int> peers_;
};

}  // namespace tq::bridge
