/*
 * Runs a card module on its own thread behind a pseudo-terminal. The thread collects timed bytes,
 * cuts requests out of them, matches each one for its station against the faults, runs it on the
 * card model and sends the answer at the pace of the line speed. One request is in progress at a
 * time, and later input waits in the buffer. The public methods reach the card, faults, log and
 * counters under one mutex, which the thread takes only for short steps and not while it waits or
 * writes to the port. Starting opens the port before the thread runs; stopping joins the thread
 * before the port closes.
 */
#include "tqsim/simulator.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "card_model.h"
#include "fault_matching.h"
#include "pty_link.h"
#include "wire_trace.h"

namespace tq::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Bursts of paced output are at least this far apart: no busy-waiting for
// each byte at high rates, and far below the host's 50 ms end-of-frame gap.
constexpr nanoseconds kBurstInterval = milliseconds(1);
// Input kept while an answer is still going out; beyond it the oldest goes.
constexpr std::size_t kMaxInput = 64 * 1024;

// One request being answered.
struct Exchange {
    std::vector<std::uint8_t> request;
    Plan plan;
    Clock::time_point start;  // when the module begins its answer
    bool started = false;
    // Set when the answer really begins, which may be later than `start` if the thread woke late.
    Clock::time_point base;  // schedule of the paced answer
    Answer answer;
    // Bytes of answer.wire the pty has taken so far; also the index of the next one to send.
    std::size_t sent = 0;
    Clock::time_point firstWrite;
    Clock::time_point lastWrite;
    // When the pty first took less than was due; empty again once a write goes through whole.
    std::optional<Clock::time_point> stalledSince;
    bool cardWritten = false;
};

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

// A byte takes ten bit times on the line, hence 10^10 ns divided by the rate: 12 bytes at 9600
// baud take 12.5 ms. Rate 0 switches pacing off, and everything is due at once.
nanoseconds WireTime(std::size_t bytes, std::uint32_t baud) {
    if (baud == 0) {
        return nanoseconds(0);
    }
    return nanoseconds(static_cast<std::int64_t>(bytes) * 10'000'000'000LL / baud);
}

}  // namespace

struct Simulator::Impl {
    // Members are initialised in the order they are declared, so `options` has to stay ahead of
    // `link` and `card`: the card is built from it.
    explicit Impl(Options o)
        : options(std::move(o)),
          link([this](const std::string& event) { Trace("port", Clock::now(), event); }),
          card(options.keyAReadsAsZero, options.notReadyStatus) {}

    Options options;
    PtyLink link;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Read and written without the mutex, so Start, Stop and Running expect to be called from one
    // thread at a time.
    bool running = false;
    Clock::time_point startTime = Clock::now();

    // Shared with the API, under `mutex`.
    mutable std::mutex mutex;
    mutable std::condition_variable handledCv;
    CardModel card;
    FaultTable faults;
    std::deque<WireRecord> log;
    Counters counters;
    // The newest log record is a discard that the next discard may extend.
    bool lastWasDiscard = false;

    // The thread's own.
    std::vector<std::uint8_t> rx;
    // Arrival time of each byte in `rx`, index for index; whatever adds to or erases from one must
    // do the same to the other.
    std::vector<Clock::time_point> rxAt;
    // While this is set no further request is parsed.
    std::optional<Exchange> current;
    // Skipped bytes gathered for a single trace line, with the time and reason of the first of
    // them.
    std::vector<std::uint8_t> pendingSkip;
    Clock::time_point pendingSkipAt;
    std::string pendingSkipWhy;

    void Run();
    bool ParseInput(Clock::time_point now);
    void Discard(std::size_t n, const char* why);
    void FlushSkipTrace();
    bool Progress(Clock::time_point now, std::optional<Clock::time_point>* deadline,
                  bool* wantWrite);
    void Execute(Exchange& ex);
    void Complete(Exchange& ex, bool abandoned);
    void ReadInput();
    void AddRecord(WireRecord record);
    void NoteHandled();
    void Trace(const char* direction, Clock::time_point at, const std::string& text,
               std::span<const std::uint8_t> bytes, const std::vector<bool>& hidden);
    void Trace(const char* direction, Clock::time_point at, const std::string& text,
               std::span<const std::uint8_t> bytes = {});
};

// ---------------------------------------------------------------------------
// Lifecycle

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
    Stop();
}

// Card, faults, log and counters carry over from an earlier run; the input buffer and any
// unfinished exchange do not.
bool Simulator::Start(std::string* error) {
    Impl& s = *impl_;
    if (s.running) {
        SetError(error, "the simulator is already running on " + s.link.SlavePath());
        return false;
    }
    if (!s.link.Open(s.options.linkPath, s.options.cookedSlave, error)) {
        return false;
    }
    s.rx.clear();
    s.rxAt.clear();
    s.current.reset();
    // Must be cleared before the thread exists, or after an earlier Stop the new loop would end at
    // once.
    s.stopping = false;
    s.startTime = Clock::now();
    s.thread = std::thread([&s] { s.Run(); });
    s.running = true;
    return true;
}

// A request still being answered is dropped without a response record and is not counted as
// handled.
void Simulator::Stop() {
    Impl& s = *impl_;
    if (!s.running) {
        return;
    }
    // The flag goes up before the wake, so the woken thread finds it set. The link closes only
    // after the join, because the thread uses its descriptors until then.
    s.stopping = true;
    s.link.Wake();
    s.thread.join();
    s.link.Close();
    s.running = false;
}

bool Simulator::Running() const {
    return impl_->running;
}
const std::string& Simulator::SlavePath() const {
    return impl_->link.SlavePath();
}

// ---------------------------------------------------------------------------
// Card, faults and log

void Simulator::InsertCard(const CardBytes& card) {
    std::lock_guard lock(impl_->mutex);
    impl_->card.Insert(card);
}

bool Simulator::ReinsertCard() {
    std::lock_guard lock(impl_->mutex);
    return impl_->card.Reinsert();
}

void Simulator::RemoveCard() {
    std::lock_guard lock(impl_->mutex);
    impl_->card.Remove();
}

bool Simulator::CardPresent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->card.Present();
}

// Hands out a copy, so the caller can work on it while the module goes on changing the card.
std::optional<CardBytes> Simulator::Card() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->card.Card();
}

// The file is read without the lock, and the present card is replaced only once the load has
// succeeded.
bool Simulator::LoadCard(const std::string& path, std::string* error) {
    CardBytes card{};
    if (!LoadCardFile(path, &card, error)) {
        return false;
    }
    InsertCard(card);
    return true;
}

// The card is copied under the lock and written to the file after its release, so a slow disk does
// not hold up the module.
bool Simulator::SaveCard(const std::string& path, std::string* error) const {
    const std::optional<CardBytes> card = Card();
    if (!card) {
        SetError(error, "there is no card to save");
        return false;
    }
    return SaveCardFile(path, *card, error);
}

// A remove-after count of 0 acts at once and is not put in the table, where a fault is only looked
// at when a request comes.
void Simulator::AddFault(const Fault& fault) {
    std::lock_guard lock(impl_->mutex);
    if (fault.removeAfter && *fault.removeAfter == 0) {
        impl_->card.Remove();  // "after no more requests" is now
        return;
    }
    impl_->faults.Add(fault);
}

bool Simulator::AddFault(std::string_view faultText, std::string* error) {
    Fault fault;
    if (!ParseFault(faultText, &fault, error)) {
        return false;
    }
    AddFault(fault);
    return true;
}

void Simulator::ClearFaults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.Clear();
}

std::vector<Fault> Simulator::Faults() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->faults.List();
}

std::vector<WireRecord> Simulator::Log() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->log.begin(), impl_->log.end()};
}

Counters Simulator::GetCounters() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->counters;
}

// The handled count goes back to zero too, so a later WaitForHandled counts from here.
void Simulator::ClearLog() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
    impl_->counters = {};
    impl_->lastWasDiscard = false;
}

// `n` is a total since the last ClearLog, not a number of further requests: with 3 handled so far,
// waiting for 4 waits for the next one. Returns false if the time runs out first.
bool Simulator::WaitForHandled(std::uint32_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->handledCv.wait_for(lock, timeout,
                                     [this, n] { return impl_->counters.handled >= n; });
}

// ---------------------------------------------------------------------------
// The module's thread

void Simulator::Impl::Run() {
    // Signals belong to the program's main thread.
    sigset_t all;
    // The mask applies to this thread alone, so the process's signals go to its other threads.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    // Each pass either gets something done and starts over, or finds nothing to do now and sleeps
    // in ppoll until input, a wake, a port event or the deadline.
    while (!stopping) {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> deadline;
        bool wantWrite = false;
        // Start over after each step, since the buffer may hold further requests for which no new
        // input event would come.
        if (!current && ParseInput(now)) {
            continue;
        }
        if (current && Progress(now, &deadline, &wantWrite)) {
            continue;
        }
        if (!current) {
            FlushSkipTrace();
            // With no exchange in progress, bytes left here are an unfinished request. Its time
            // limit runs from the latest byte, so each new byte extends it.
            if (!rx.empty() && options.frameTimeout.count() > 0) {
                deadline = rxAt.back() + options.frameTimeout;
            }
        }

        const int watch = link.WatchFd();
        pollfd fds[3] = {{link.Master(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                         {link.WakeFd(), POLLIN, 0},
                         {watch, POLLIN, 0}};
        timespec ts{};
        timespec* timeout = nullptr;
        if (deadline) {
            // A deadline already past becomes a zero wait, as ppoll refuses a negative one.
            // Without a deadline the null timeout lets it sleep until an event.
            const auto wait = std::max(nanoseconds(0), *deadline - Clock::now());
            ts.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000LL);
            ts.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000LL);
            timeout = &ts;
        }
        // The watch is the last entry so that a count of 2 simply leaves it out when there is
        // none.
        const int ready = ppoll(fds, watch >= 0 ? 3 : 2, timeout, nullptr);
        if (ready < 0) {
            if (errno != EINTR) {
                // Keeps a lasting poll error from turning the loop into a busy one.
                std::this_thread::sleep_for(milliseconds(10));
            }
            continue;
        }
        if (fds[1].revents != 0) {
            link.ClearWake();
        }
        // The host's open is queued before it can write, so taking the watch
        // first means every request read below has its open counted.
        if (watch >= 0 && fds[2].revents != 0) {
            link.DrainWatch();
        }
        if ((fds[0].revents & POLLIN) != 0) {
            ReadInput();
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            std::this_thread::sleep_for(milliseconds(10));  // cannot happen while we hold the slave
        }
    }
}

// Reads until the pty has nothing more. The bytes of one read share one arrival time.
void Simulator::Impl::ReadInput() {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = link.Read(buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        const Clock::time_point at = Clock::now();
        rx.insert(rx.end(), buffer, buffer + n);
        rxAt.insert(rxAt.end(), static_cast<std::size_t>(n), at);
        // Drops the whole buffer, including earlier bytes of a request that had not yet been
        // completed.
        if (options.strictBaud && options.baud != 0 && link.HostLineSpeed() != options.baud) {
            Discard(rx.size(), "sent at another baud rate than the module's");
            continue;
        }
        if (rx.size() > kMaxInput) {
            Discard(rx.size() - kMaxInput, "input overflow while answering");
        }
    }
}

// Takes the first `n` bytes off the input and records them in trace, log and counters. It locks
// the mutex itself, so it must be called without it. Asking for more than is there takes what
// there is.
void Simulator::Impl::Discard(std::size_t n, const char* why) {
    n = std::min(n, rx.size());
    if (n == 0) {
        return;
    }
    const Clock::time_point first = rxAt.front();
    const Clock::time_point last = rxAt[n - 1];
    if (options.trace) {
        if (pendingSkip.empty()) {
            pendingSkipAt = first;
            pendingSkipWhy = why;
        }
        pendingSkip.insert(pendingSkip.end(), rx.begin(), rx.begin() + static_cast<long>(n));
    }
    {
        std::lock_guard lock(mutex);
        // Joins neighbouring discards into one record, so noise given up one byte at a time does
        // not push real requests out of a limited log.
        if (lastWasDiscard && !log.empty() && log.back().kind == WireRecord::Kind::kDiscarded) {
            log.back().bytes.insert(log.back().bytes.end(), rx.begin(),
                                    rx.begin() + static_cast<long>(n));
            log.back().last = last;
        } else {
            AddRecord({WireRecord::Kind::kDiscarded,
                       std::vector<std::uint8_t>(rx.begin(), rx.begin() + static_cast<long>(n)),
                       first, last});
            lastWasDiscard = true;
        }
        counters.discardedBytes += static_cast<std::uint32_t>(n);
    }
    // Comes last because the trace and log copies above read from the front of `rx`.
    rx.erase(rx.begin(), rx.begin() + static_cast<long>(n));
    rxAt.erase(rxAt.begin(), rxAt.begin() + static_cast<long>(n));
}

void Simulator::Impl::FlushSkipTrace() {
    if (!pendingSkip.empty()) {
        Trace("skip", pendingSkipAt, pendingSkipWhy, pendingSkip);
        pendingSkip.clear();
    }
}

// Takes one step on the front of the input. True means bytes were consumed, by a discard or a
// request, and the caller should go on; false means more input is needed. Call it only with no
// exchange in progress, as a request to be answered is stored in `current`.
bool Simulator::Impl::ParseInput(Clock::time_point now) {
    if (rx.empty()) {
        return false;
    }
    const Scan scan = ScanRequest(rx);
    if (scan.result == ScanResult::kNotAFrame) {
        if (rx[0] != kFrameStart) {
            // Skips to the next start byte, or drops the whole buffer when there is none.
            const auto start = std::find(rx.begin(), rx.end(), kFrameStart);
            Discard(static_cast<std::size_t>(start - rx.begin()), "not a frame");
        } else {
            // Drop only the start byte: a real frame may begin inside.
            const bool unknown = rx.size() >= 3 && !IsKnownCommand(rx[2]);
            {
                std::lock_guard lock(mutex);
                ++counters.badFrames;
            }
            Discard(1, unknown ? "unknown command" : "bad XOR or malformed request");
        }
        return true;
    }
    if (scan.result == ScanResult::kNeedMore) {
        // Only the start byte is given up; the bytes behind it are scanned afresh and may hold a
        // complete request. A timeout of 0 waits without limit.
        if (options.frameTimeout.count() > 0 && now - rxAt.back() >= options.frameTimeout) {
            {
                std::lock_guard lock(mutex);
                ++counters.badFrames;
            }
            Discard(1, "unfinished request given up");
            return true;
        }
        return false;
    }

    FlushSkipTrace();
    const auto len = static_cast<long>(scan.length);
    std::vector<std::uint8_t> frame(rx.begin(), rx.begin() + len);
    const Clock::time_point first = rxAt.front();
    const Clock::time_point last = rxAt[scan.length - 1];
    rx.erase(rx.begin(), rx.begin() + len);
    rxAt.erase(rxAt.begin(), rxAt.begin() + len);
    const std::uint8_t cmd = frame[2];

    // Another station's request is logged and counted as handled, but it is not matched against
    // the faults, so it uses up none of their counts.
    if (frame[1] != options.station) {
        {
            std::lock_guard lock(mutex);
            AddRecord({WireRecord::Kind::kRequest, frame, first, last});
            lastWasDiscard = false;
            ++counters.otherStation;
            NoteHandled();
        }
        Trace("host>", first,
              DescribeRequest(frame) + " for station " + std::to_string(frame[1]) +
                  ": not ours, no answer",
              frame, RequestSecrets(frame));
        return true;
    }

    Plan plan;
    {
        // Logging, counting and matching share one hold of the lock, so an API call sees either
        // none or all of them.
        std::lock_guard lock(mutex);
        AddRecord({WireRecord::Kind::kRequest, frame, first, last});
        lastWasDiscard = false;
        ++counters.requests[cmd];
        plan = faults.Match(frame);
        // No exchange follows an unanswered request, so what Complete would do, taking the card
        // away and counting the request as handled, is done here.
        if (plan.noAnswer) {
            ++counters.unanswered;
            if (plan.removeCard) {
                card.Remove();
            }
            NoteHandled();
        }
    }
    Trace("host>", first, DescribeRequest(frame), frame, RequestSecrets(frame));
    if (plan.noAnswer) {
        Trace("fault", Clock::now(), "no answer [" + plan.faults + "]");
        return true;
    }
    // A pty can deliver a request at once, however slow the line is meant to be. 12 bytes at 9600
    // baud read together at time 0 count as arrived at 12.5 ms; if they trickled in more slowly,
    // the last byte's real time stands.
    const Clock::time_point arrival = std::max(last, first + WireTime(frame.size(), options.baud));
    Exchange ex;
    ex.request = std::move(frame);
    ex.start = arrival + options.turnaround + milliseconds(plan.lateMs);
    ex.plan = std::move(plan);
    current = std::move(ex);
    return true;
}

// Moves the exchange on as far as the time allows. True means it has ended and `current` is empty;
// false means the caller should sleep until *deadline, or until the port takes output if
// *wantWrite is set.
bool Simulator::Impl::Progress(Clock::time_point now, std::optional<Clock::time_point>* deadline,
                               bool* wantWrite) {
    Exchange& ex = *current;
    if (!ex.started) {
        if (now < ex.start) {
            *deadline = ex.start;
            return false;
        }
        // The request runs on the card only now, after the turnaround, so a card inserted or
        // removed during the wait counts.
        Execute(ex);
        ex.started = true;
        // Pacing starts from the real time, so a late wake does not make the first bytes bunch up.
        ex.base = now;
    }
    // When byte `i` may go out: at 9600 baud byte 0 is due at once and byte 3 after 3.125 ms. A
    // pause shifts the byte at pauseAt and those after it by the same amount.
    auto due = [&](std::size_t i) {
        Clock::time_point t = ex.base + WireTime(i, options.baud);
        if (i >= ex.answer.pauseAt) {
            t += milliseconds(ex.answer.pauseMs);
        }
        return t;
    };
    std::size_t end = ex.sent;
    // Bytes that fell due since the last pass go out in a single write.
    while (end < ex.answer.wire.size() && due(end) <= now) {
        ++end;
    }
    if (end > ex.sent) {
        const std::size_t want = end - ex.sent;
        const ssize_t n = link.Write(ex.answer.wire.data() + ex.sent, want);
        if (n > 0) {
            if (ex.sent == 0) {
                ex.firstWrite = now;
            }
            ex.sent += static_cast<std::size_t>(n);
            ex.lastWrite = now;
        }
        // Covers both a short write and a failed one, where n is -1. The first such time is kept
        // through further partial writes, so a host that reads too slowly also runs into the
        // limit.
        if (n < static_cast<ssize_t>(want)) {
            if (!ex.stalledSince) {
                ex.stalledSince = now;  // the host is not reading and the pty is full
            }
        } else {
            ex.stalledSince.reset();
        }
    }
    // Also true at once for an answer with no bytes.
    if (ex.sent == ex.answer.wire.size()) {
        Complete(ex, false);
        current.reset();
        return true;
    }
    if (ex.stalledSince) {
        // A host that has stopped reading must not block later requests for good, so the rest of
        // the answer is given up.
        if (now - *ex.stalledSince >= options.writeStallTimeout) {
            Complete(ex, true);
            current.reset();
            return true;
        }
        *wantWrite = true;
        *deadline = *ex.stalledSince + options.writeStallTimeout;
        return false;
    }
    Clock::time_point next = due(ex.sent);
    if (ex.sent > 0) {
        // At 115200 baud a byte takes about 87 microseconds, so waking for each would be costly; 1
        // ms between writes sends some 11 or 12 together.
        next = std::max(next, ex.lastWrite + kBurstInterval);
    }
    *deadline = next;
    return false;
}

// Builds the plain answer frame and lets ShapeAnswer apply the plan. A request that is not carried
// out leaves the card alone and passes on zero status and data. The frame has at least five bytes,
// because only known commands get this far.
void Simulator::Impl::Execute(Exchange& ex) {
    const std::uint8_t cmd = ex.request[2];
    std::vector<std::uint8_t> frame(ResponseLength(cmd), 0);
    frame[0] = kFrameStart;
    frame[1] = options.station;
    frame[2] = cmd;
    if (CarriesOut(ex.plan)) {
        std::lock_guard lock(mutex);
        frame[3] = card.Run(ex.request, frame.data() + 4, &ex.cardWritten);
        // The card may have filled in some data before it failed; none of it goes out with a
        // failure status.
        if (frame[3] != kStatusOk) {
            std::fill(frame.begin() + 4, frame.end(), 0);
        }
    }
    ex.answer = ShapeAnswer(ex.plan, std::move(frame));
}

// Closes the exchange, whether fully sent or given up: records what went out, applies a card
// removal, wakes the waiters, then traces and calls back. The caller empties `current` afterwards.
void Simulator::Impl::Complete(Exchange& ex, bool abandoned) {
    const std::uint8_t cmd = ex.request[2];
    link.DropAnswerWithoutHost();
    {
        std::lock_guard lock(mutex);
        // Only bytes the pty took are logged; an answer given up before its first byte leaves no
        // response record.
        if (ex.sent > 0) {
            AddRecord(
                {WireRecord::Kind::kResponse,
                 std::vector<std::uint8_t>(ex.answer.wire.begin(),
                                           ex.answer.wire.begin() + static_cast<long>(ex.sent)),
                 ex.firstWrite, ex.lastWrite});
            lastWasDiscard = false;
            ++counters.responses[cmd];
        }
        if (abandoned) {
            ++counters.abandoned;
        }
        if (ex.plan.removeCard) {
            card.Remove();
        }
        // Comes after the record, the counters and the card removal, so whoever waited for this
        // request sees all its effects.
        NoteHandled();
    }
    if (options.trace) {
        std::string text = DescribeRequest(ex.request) + ": " +
                           DescribeStatus(ex.answer.status, options.notReadyStatus);
        if (!ex.plan.faults.empty()) {
            text += " [fault " + ex.plan.faults + "]";
        }
        if (abandoned) {
            text += " (host stopped reading; rest dropped)";
        }
        Trace("<sim", ex.sent > 0 ? ex.firstWrite : Clock::now(), text,
              std::span(ex.answer.wire).first(ex.sent),
              AnswerSecrets(ex.request, ex.plan.noise, ex.sent));
        if (ex.plan.removeCard) {
            Trace("card", Clock::now(), "taken away [fault]");
        }
    }
    // Called after the answer and with the mutex free, so the callback may call Card or SaveCard.
    // It runs on the module's thread: calling Stop from it would make the thread join itself.
    if (ex.cardWritten && options.onCardWritten) {
        options.onCardWritten();
    }
}

// Under `mutex`.
void Simulator::Impl::AddRecord(WireRecord record) {
    log.push_back(std::move(record));
    // The oldest records go first; a limit of 0 keeps them all.
    while (options.logLimit != 0 && log.size() > options.logLimit) {
        log.pop_front();
    }
}

// Under `mutex`.
void Simulator::Impl::NoteHandled() {
    // The count changes under the same mutex that WaitForHandled tests it with, so a waiter cannot
    // miss the wake-up.
    ++counters.handled;
    handledCv.notify_all();
}

void Simulator::Impl::Trace(const char* direction, Clock::time_point at, const std::string& text,
                            std::span<const std::uint8_t> bytes) {
    Trace(direction, at, text, bytes, {});
}

// `hidden` marks the bytes HexBytes is to mask; with traceSecrets set, an empty mask is passed in
// its place. Times are in milliseconds since the last Start.
void Simulator::Impl::Trace(const char* direction, Clock::time_point at, const std::string& text,
                            std::span<const std::uint8_t> bytes, const std::vector<bool>& hidden) {
    if (!options.trace) {
        return;
    }
    const double ms = std::chrono::duration<double, std::milli>(at - startTime).count();
    char head[64];
    std::snprintf(head, sizeof head, "tqsim %10.3f ms %-5s ", ms, direction);
    std::string line = head + text;
    if (!bytes.empty()) {
        line += " (" + std::to_string(bytes.size()) + " bytes)\n";
        // Indents the bytes by the length of the head, so they line up under the text.
        line.append(std::strlen(head), ' ');
        line +=
            HexBytes(bytes, std::strlen(head), options.traceSecrets ? std::vector<bool>() : hidden);
    }
    line += '\n';
    std::FILE* out = options.traceOut != nullptr ? options.traceOut : stderr;
    // The entry is put together first and written in one call, so other output to the same stream
    // does not split it.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace tq::sim
