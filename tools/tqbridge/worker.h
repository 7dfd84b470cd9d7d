#pragma once
// The one thread that calls the library. The library keeps one context and
// takes no locks, so every call runs here, in arrival order, from a bounded
// queue; while the queue is empty the thread runs the idle task (polling the
// reader for cards) at a fixed interval.
//
// Built with TQ_BRIDGE_INLINE_WORKER (the fuzz target only), a call runs at
// once on the caller's thread instead, one caller at a time, and the idle
// task never runs: the fuzzer tests request handling, not the hand-over,
// which would cost it a thread switch per call.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tq::bridge {

class Worker {
  public:
    enum class Outcome { Done, QueueFull, TimedOut, Stopped };

    // capacity: calls that may wait; maxWait: how long one may wait before
    // it starts (it is then dropped, never run late).
    Worker(std::size_t capacity, std::chrono::milliseconds maxWait);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs the task on the worker thread and waits for it to end. A named
    // client may hold at most half the waiting places (at least one), so that
    // its flood leaves room for everyone else's calls.
    Outcome Run(const std::function<void()>& task, const std::string& client = "");

    // The task run every `interval` while no call is waiting.
    void SetIdle(std::function<void()> idle, std::chrono::milliseconds interval);

    // Calls run so far, and the largest queue seen (for the tests' account).
    std::uint64_t Completed() const;

    // Lets the running call finish and answers every waiting one Stopped;
    // later calls are answered Stopped too.
    void Stop();

  private:
    struct Job {
        std::function<void()> task;
        std::string client;
        bool started = false;
        bool done = false;
        bool dropped = false;
    };
    void Loop();

    const std::size_t capacity_;
    const std::chrono::milliseconds maxWait_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::function<void()> idle_;
    std::chrono::milliseconds interval_{250};
    std::uint64_t completed_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tq::bridge
