/*
 * Runs tasks against the library one at a time, in one of two builds. The inline build runs each
 * in its caller's thread under a process-wide mutex; the other queues it for a single thread,
 * which also runs an idle function between tasks. There Run blocks until its job is done, refused,
 * late or dropped by Stop, and mutex_ guards the queue and the jobs' flags but is never held while
 * a task runs.
 */
#include "worker.h"

#include <algorithm>

namespace tq::bridge {

#if TQ_BRIDGE_INLINE_WORKER

namespace {
// Callers on several threads still take turns at the library.
std::mutex& CallTurn() {
    // One for the whole process, so that several Workers take turns as well.
    static std::mutex turn;
    return turn;
}
}  // namespace

Worker::Worker(std::size_t capacity, std::chrono::milliseconds maxWait)
    : capacity_(capacity), maxWait_(maxWait) {}

Worker::~Worker() {
    Stop();
}

void Worker::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
}

void Worker::SetIdle(std::function<void()> idle, std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_ = std::move(idle);  // kept, never run: there is no thread to run it between calls
    interval_ = interval;
}

std::uint64_t Worker::Completed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

// If the task throws, the exception reaches the caller, the turn is released and the call is not
// counted.
Worker::Outcome Worker::Run(const std::function<void()>& task, const std::string&) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return Outcome::Stopped;
        }
    }
    {
        std::lock_guard<std::mutex> turn(CallTurn());
        task();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++completed_;
    return Outcome::Done;
}

#else

Worker::Worker(std::size_t capacity, std::chrono::milliseconds maxWait)
    : capacity_(capacity), maxWait_(maxWait), thread_([this] { Loop(); }) {}

Worker::~Worker() {
    Stop();
}

// May be called again, as the destructor does, because a joined thread is no longer joinable.
// Waits for a running task to end; it must not be called from a task, which would join its own
// thread.
void Worker::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Worker::SetIdle(std::function<void()> idle, std::chrono::milliseconds interval) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_ = std::move(idle);
        interval_ = interval;
    }
    // Wakes Loop, which may be waiting without a time limit because it had no idle function.
    wake_.notify_all();
}

std::uint64_t Worker::Completed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

Worker::Outcome Worker::Run(const std::function<void()>& task, const std::string& client) {
    auto job = std::make_shared<Job>();
    job->task = task;
    job->client = client;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        return Outcome::Stopped;
    }
    // A running job has already left the queue, so only waiting ones count.
    if (queue_.size() >= capacity_) {
        return Outcome::QueueFull;
    }
    if (!client.empty()) {
        // One client may fill half the queue: 4 places of 8, and at least 1 when the capacity is
        // 1. A call without a client name skips this limit.
        const std::size_t share = std::max<std::size_t>(1, capacity_ / 2);
        const auto mine = std::count_if(queue_.begin(), queue_.end(), [&](const auto& queued) {
            return queued->client == client;
        });
        if (static_cast<std::size_t>(mine) >= share) {
            return Outcome::QueueFull;
        }
    }
    queue_.push_back(job);
    wake_.notify_all();
    // maxWait_ bounds only the wait for the start; once begun, a task is waited for however long
    // it takes.
    if (!finished_.wait_for(lock, maxWait_, [&] { return job->started || job->dropped; })) {
        // Not begun in time: take it out so that it never runs late.
        job->dropped = true;
        queue_.erase(std::remove(queue_.begin(), queue_.end(), job), queue_.end());
        return Outcome::TimedOut;
    }
    if (!job->started) {
        return Outcome::Stopped;  // the worker stopped before its turn
    }
    finished_.wait(lock, [&] { return job->done; });
    return Outcome::Done;
}

// Tasks go before the idle function, and stopping_ is read again after each. A task or idle
// function must not throw, as that would end the process from this thread.
void Worker::Loop() {
    auto nextIdle = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (!queue_.empty()) {
            std::shared_ptr<Job> job = queue_.front();
            queue_.pop_front();
            job->started = true;
            finished_.notify_all();
            lock.unlock();
            job->task();
            lock.lock();
            job->done = true;
            ++completed_;
            finished_.notify_all();
            // A call just talked to the reader: the next poll waits a full interval.
            nextIdle = std::chrono::steady_clock::now() + interval_;
            continue;
        }
        if (idle_ && std::chrono::steady_clock::now() >= nextIdle) {
            // Copied, because SetIdle may replace idle_ while this one runs without the lock.
            std::function<void()> idle = idle_;
            lock.unlock();
            idle();
            lock.lock();
            nextIdle = std::chrono::steady_clock::now() + interval_;
            continue;
        }
        if (idle_) {
            // A new job, a new idle function or Stop ends the wait early, and the loop then looks
            // at everything again.
            wake_.wait_until(lock, nextIdle);
        } else {
            wake_.wait(lock);
        }
    }
    // Calls still waiting are answered as not run.
    for (const std::shared_ptr<Job>& job : queue_) {
        job->dropped = true;
    }
    queue_.clear();
    finished_.notify_all();
}

#endif  // TQ_BRIDGE_INLINE_WORKER

}  // namespace tq::bridge
