#pragma once
// The keyed state of a cipher whose key is a compile-time constant of the
// deployment, kept once per process. The key set-up costs far more than any
// use of the cipher (FROG runs itself over 3 KB of key material twice), so
// the first cipher keyed the long way publishes its state and every later
// one copies it. Constant-initialised (nothing runs at load), no heap, safe
// from several threads; a cipher that failed publishes nothing.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "crypto/kcipher.h"

namespace tq {

template <int kScheduleBytes, int kBlockBytes>
class KeyedOnce {
  public:
    constexpr KeyedOnce() = default;

    // Gives `cipher` the published state, as its own key set-up would have
    // left it; false while nothing is published.
    bool CopyTo(KCIPHER& cipher) const {
        if (state_.load(std::memory_order_acquire) != kReady) {
            return false;
        }
        std::memcpy(cipher.Schedule, schedule_, kScheduleBytes);
        std::memcpy(cipher.InitialVector, initialVector_, kBlockBytes);
        std::memcpy(cipher.Feedback, initialVector_, kBlockBytes);
        std::memset(cipher.WorkBuffer, 0, kBlockBytes);
        return true;
    }

    // Keeps the state of a cipher just keyed the long way (the first one only).
    void Publish(const KCIPHER& cipher) {
        if (cipher.Failed) {
            return;
        }
        int expected = kEmpty;
        if (!state_.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) {
            return;
        }
        std::memcpy(schedule_, cipher.Schedule, kScheduleBytes);
        std::memcpy(initialVector_, cipher.InitialVector, kBlockBytes);
        state_.store(kReady, std::memory_order_release);
    }

  private:
    static constexpr int kEmpty = 0;
    static constexpr int kFilling = 1;
    static constexpr int kReady = 2;
    std::atomic<int> state_{kEmpty};
    std::uint8_t schedule_[kScheduleBytes] = {};
    std::uint8_t initialVector_[kBlockBytes] = {};
};

}  // namespace tq
