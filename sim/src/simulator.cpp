#include "tqsim/simulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "line_speed.h"

namespace tq::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Bursts of paced output are at least this far apart: no busy-waiting for
// each byte at high rates, and far below the host's 50 ms end-of-frame gap.
constexpr nanoseconds kBurstInterval = milliseconds(1);
// Input kept while an answer is still going out; beyond it the oldest goes.
constexpr std::size_t kMaxInput = 64 * 1024;

struct ActiveFault {
    Fault fault;
    bool tripped = false;  // a chunk fault has fired in the current write pass
};

// What the faults matching one request do to it.
struct Plan {
    bool noAnswer = false;
    std::uint32_t lateMs = 0;
    std::optional<std::uint8_t> station;
    bool badXor = false;
    std::optional<std::uint8_t> echo;
    std::optional<std::uint8_t> status;
    std::optional<std::uint32_t> truncate;
    std::uint32_t extra = 0;
    std::uint32_t noise = 0;
    std::uint32_t pauseMs = 0;
    std::uint32_t pauseAfter = 0;
    bool chunkFail = false;
    bool removeCard = false;
    std::string faults;  // the matching faults, for the trace
};

// One request being answered.
struct Exchange {
    std::vector<std::uint8_t> request;
    Plan plan;
    Clock::time_point start;  // when the module begins its answer
    bool started = false;
    Clock::time_point base;  // schedule of the paced answer
    std::vector<std::uint8_t> wire;
    std::size_t sent = 0;
    std::size_t pauseIndex = SIZE_MAX;
    Clock::time_point firstWrite;
    Clock::time_point lastWrite;
    std::optional<Clock::time_point> stalledSince;
    std::uint8_t status = 0;
    bool cardWritten = false;
};

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void MakeRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tio);
    }
}

// Hex of a frame; bytes marked in `hidden` show as "**".
std::string HexBytes(std::span<const std::uint8_t> bytes, std::size_t indent,
                     const std::vector<bool>& hidden) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            if (i % 32 == 0) {
                out += '\n';
                out.append(indent, ' ');
            } else {
                out += ' ';
            }
        }
        if (i < hidden.size() && hidden[i]) {
            out += "**";
            continue;
        }
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// Key A and key B of a trailer whose 16 bytes start at `at` in a frame: the
// deployment's sector key, the card's header, operator and password.
void MarkTrailerSecrets(std::vector<bool>& hidden, std::size_t at) {
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        if ((i < 6 || i >= 10) && at + i < hidden.size()) {
            hidden[at + i] = true;
        }
    }
}

// Requests carry card bytes after AA, station, command and block or sector.
constexpr std::size_t kRequestData = 4;
// Answers carry them after AA, station, command and status.
constexpr std::size_t kAnswerData = 4;

std::vector<bool> RequestSecrets(std::span<const std::uint8_t> frame) {
    std::vector<bool> hidden(frame.size(), false);
    if (frame.size() <= kRequestData) {
        return hidden;
    }
    const std::uint8_t cmd = frame[2];
    if (cmd == command::WriteBlock && IsTrailer(frame[3])) {
        MarkTrailerSecrets(hidden, kRequestData);
    } else if (cmd == command::WriteChunk) {
        // Sector 0's chunk carries blocks 1-3, the others all four blocks.
        const std::size_t blocks = frame[3] == 0 ? 3 : 4;
        MarkTrailerSecrets(hidden, kRequestData + (blocks - 1) * kBlockSize);
    }
    return hidden;
}

// `answerAt`: where the answer frame starts on the wire (after any noise).
std::vector<bool> AnswerSecrets(std::span<const std::uint8_t> request, std::size_t answerAt,
                                std::size_t wireBytes) {
    std::vector<bool> hidden(wireBytes, false);
    const std::uint8_t cmd = request[2];
    if (cmd == command::ReadBlock && request.size() > 3 && IsTrailer(request[3])) {
        MarkTrailerSecrets(hidden, answerAt + kAnswerData);
    } else if (cmd == command::ReadCard) {
        for (std::size_t block = 3; block < kBlockCount; block += 4) {
            MarkTrailerSecrets(hidden, answerAt + kAnswerData + block * kBlockSize);
        }
    }
    return hidden;
}

std::string Hex2(unsigned value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

// "E3 read block 23", "F2 write chunk sector 5", "E0 probe".
std::string DescribeRequest(std::span<const std::uint8_t> frame) {
    const std::uint8_t cmd = frame[2];
    std::string text = Hex2(cmd) + " " + CommandName(cmd);
    if ((cmd == command::ReadBlock || cmd == command::WriteBlock) && frame.size() > 4) {
        text += " " + std::to_string(frame[3]);
    } else if (cmd == command::WriteChunk && frame.size() > 4) {
        text += " sector " + std::to_string(frame[3]);
    } else if (cmd == command::ReadSerial && frame.size() > 4) {
        text += " with text";
    }
    return text;
}

std::string DescribeStatus(std::uint8_t status, std::uint8_t notReady) {
    std::string text = Hex2(status);
    if (status == kStatusOk) {
        return text + " ok";
    }
    if (status == notReady) {
        return text + " not ready (no card)";
    }
    if (status == kStatusFailed) {
        return text + " refused by the card";
    }
    return text + " failed";
}

nanoseconds WireTime(std::size_t bytes, std::uint32_t baud) {
    if (baud == 0) {
        return nanoseconds(0);
    }
    return nanoseconds(static_cast<std::int64_t>(bytes) * 10'000'000'000LL / baud);
}

}  // namespace

struct Simulator::Impl {
    explicit Impl(Options o) : options(std::move(o)) {}

    Options options;
    std::string slavePath;
    std::string linkPath;
    int master = -1;
    int slave = -1;
    int wake = -1;
    int watch = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool running = false;
    Clock::time_point startTime = Clock::now();

    // Shared with the API, under `mutex`.
    mutable std::mutex mutex;
    mutable std::condition_variable handledCv;
    CardBytes card{};
    bool haveCard = false;
    bool present = false;
    std::vector<ActiveFault> faults;
    std::deque<WireRecord> log;
    Counters counters;
    bool lastWasDiscard = false;

    // The thread's own.
    std::vector<std::uint8_t> rx;
    std::vector<Clock::time_point> rxAt;
    std::optional<Exchange> current;
    int hostOpens = 0;
    std::vector<std::uint8_t> pendingSkip;
    Clock::time_point pendingSkipAt;
    std::string pendingSkipWhy;

    void Run();
    bool ParseInput(Clock::time_point now);
    void Discard(std::size_t n, const char* why);
    void FlushSkipTrace();
    Plan MatchFaults(std::span<const std::uint8_t> frame);
    bool Progress(Clock::time_point now, std::optional<Clock::time_point>* deadline,
                  bool* wantWrite);
    void Execute(Exchange& ex);
    std::uint8_t RunCommand(std::span<const std::uint8_t> req, std::uint8_t* data, bool* written);
    void Complete(Exchange& ex, bool abandoned);
    void ReadInput();
    void DrainWatch();
    bool ReadWatchEvents();
    void DropUnreadAnswers();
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

namespace {

bool CreateLink(const std::string& link, const std::string& target, std::string* error) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        SetError(error, link + " exists and is not a symlink; not replacing it");
        return false;
    }
    // A new link under a temporary name renamed over the old one: the path
    // never disappears for a host that looks at it meanwhile.
    const std::string temp = link + ".tqsim-" + std::to_string(getpid());
    unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0) {
        SetError(error, ErrnoText("cannot create symlink " + link));
        return false;
    }
    if (rename(temp.c_str(), link.c_str()) != 0) {
        SetError(error, ErrnoText("cannot create symlink " + link));
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// Removes the link only while it still points at our slave: someone may
// have pointed it elsewhere since.
void RemoveLink(const std::string& link, const std::string& target) {
    char buffer[4096];
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == target) {
        unlink(link.c_str());
    }
}

void CloseFd(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

}  // namespace

bool Simulator::Start(std::string* error) {
    Impl& s = *impl_;
    if (s.running) {
        SetError(error, "the simulator is already running on " + s.slavePath);
        return false;
    }
    auto fail = [&](const std::string& text) {
        SetError(error, text);
        CloseFd(&s.watch);
        CloseFd(&s.wake);
        CloseFd(&s.slave);
        CloseFd(&s.master);
        s.slavePath.clear();
        return false;
    };
    s.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.master < 0) {
        return fail(ErrnoText("cannot open a pseudo-terminal"));
    }
    char name[256];
    if (grantpt(s.master) != 0 || unlockpt(s.master) != 0 ||
        ptsname_r(s.master, name, sizeof name) != 0) {
        return fail(ErrnoText("cannot set up the pseudo-terminal"));
    }
    s.slavePath = name;
    // Holding the slave open ourselves keeps the master from seeing a hang-up
    // whenever the host closes its port.
    s.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.slave < 0) {
        return fail(ErrnoText("cannot open " + s.slavePath));
    }
    if (!s.options.cookedSlave) {
        MakeRaw(s.slave);
    }
    // Non-blocking both: the thread must never hang in a read or a write.
    for (const int fd : {s.master, s.slave}) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            return fail(ErrnoText("cannot make the pty non-blocking"));
        }
    }
    s.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wake < 0) {
        return fail(ErrnoText("cannot create an eventfd"));
    }
    // Opens and closes of the slave tell when a host has let go of the port.
    // Without them the simulator still works, only without the clean-up.
    s.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.watch >= 0 &&
        inotify_add_watch(s.watch, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        CloseFd(&s.watch);
    }
    if (!s.options.linkPath.empty()) {
        std::string linkError;
        if (!CreateLink(s.options.linkPath, s.slavePath, &linkError)) {
            return fail(linkError);
        }
        s.linkPath = s.options.linkPath;
    }
    s.rx.clear();
    s.rxAt.clear();
    s.current.reset();
    s.hostOpens = 0;
    s.stopping = false;
    s.startTime = Clock::now();
    s.thread = std::thread([&s] { s.Run(); });
    s.running = true;
    return true;
}

void Simulator::Stop() {
    Impl& s = *impl_;
    if (!s.running) {
        return;
    }
    s.stopping = true;
    const std::uint64_t one = 1;
    if (write(s.wake, &one, sizeof one) < 0) {
        // The eventfd cannot be full; the thread also checks the flag on every wake.
    }
    s.thread.join();
    if (!s.linkPath.empty()) {
        RemoveLink(s.linkPath, s.slavePath);
        s.linkPath.clear();
    }
    CloseFd(&s.watch);
    CloseFd(&s.wake);
    CloseFd(&s.slave);
    CloseFd(&s.master);
    s.running = false;
}

bool Simulator::Running() const {
    return impl_->running;
}
const std::string& Simulator::SlavePath() const {
    return impl_->slavePath;
}
const std::string& Simulator::LinkPath() const {
    return impl_->linkPath;
}
const Options& Simulator::GetOptions() const {
    return impl_->options;
}
Clock::time_point Simulator::StartTime() const {
    return impl_->startTime;
}

// ---------------------------------------------------------------------------
// Card, faults and log

void Simulator::InsertCard(const CardBytes& card) {
    std::lock_guard lock(impl_->mutex);
    impl_->card = card;
    impl_->haveCard = true;
    impl_->present = true;
}

bool Simulator::ReinsertCard() {
    std::lock_guard lock(impl_->mutex);
    impl_->present = impl_->haveCard;
    return impl_->haveCard;
}

void Simulator::RemoveCard() {
    std::lock_guard lock(impl_->mutex);
    impl_->present = false;
}

bool Simulator::CardPresent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->present;
}

std::optional<CardBytes> Simulator::Card() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->haveCard) {
        return std::nullopt;
    }
    return impl_->card;
}

bool Simulator::LoadCard(const std::string& path, std::string* error) {
    CardBytes card{};
    if (!LoadCardFile(path, &card, error)) {
        return false;
    }
    InsertCard(card);
    return true;
}

bool Simulator::SaveCard(const std::string& path, std::string* error) const {
    const std::optional<CardBytes> card = Card();
    if (!card) {
        SetError(error, "there is no card to save");
        return false;
    }
    return SaveCardFile(path, *card, error);
}

void Simulator::AddFault(const Fault& fault) {
    std::lock_guard lock(impl_->mutex);
    if (fault.removeAfter && *fault.removeAfter == 0) {
        impl_->present = false;  // "after no more requests" is now
        return;
    }
    impl_->faults.push_back({fault, false});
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
    impl_->faults.clear();
}

std::vector<Fault> Simulator::Faults() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Fault> out;
    for (const ActiveFault& f : impl_->faults) {
        out.push_back(f.fault);
    }
    return out;
}

std::vector<WireRecord> Simulator::Log() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->log.begin(), impl_->log.end()};
}

Counters Simulator::GetCounters() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->counters;
}

void Simulator::ClearLog() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
    impl_->counters = {};
    impl_->lastWasDiscard = false;
}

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
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    while (!stopping) {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> deadline;
        bool wantWrite = false;
        if (!current && ParseInput(now)) {
            continue;
        }
        if (current && Progress(now, &deadline, &wantWrite)) {
            continue;
        }
        if (!current) {
            FlushSkipTrace();
            if (!rx.empty() && options.frameTimeout.count() > 0) {
                deadline = rxAt.back() + options.frameTimeout;
            }
        }

        pollfd fds[3] = {{master, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                         {wake, POLLIN, 0},
                         {watch, POLLIN, 0}};
        timespec ts{};
        timespec* timeout = nullptr;
        if (deadline) {
            const auto wait = std::max(nanoseconds(0), *deadline - Clock::now());
            ts.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000LL);
            ts.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000LL);
            timeout = &ts;
        }
        const int ready = ppoll(fds, watch >= 0 ? 3 : 2, timeout, nullptr);
        if (ready < 0) {
            if (errno != EINTR) {
                std::this_thread::sleep_for(milliseconds(10));
            }
            continue;
        }
        if (fds[1].revents != 0) {
            std::uint64_t value = 0;
            if (read(wake, &value, sizeof value) < 0) {
                // Nothing to do: the flag is what counts.
            }
        }
        // The host's open is queued before it can write, so taking the watch
        // first means every request read below has its open counted.
        if (watch >= 0 && fds[2].revents != 0) {
            DrainWatch();
        }
        if ((fds[0].revents & POLLIN) != 0) {
            ReadInput();
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            std::this_thread::sleep_for(milliseconds(10));  // cannot happen while we hold the slave
        }
    }
}

void Simulator::Impl::ReadInput() {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        const Clock::time_point at = Clock::now();
        rx.insert(rx.end(), buffer, buffer + n);
        rxAt.insert(rxAt.end(), static_cast<std::size_t>(n), at);
        if (options.strictBaud && options.baud != 0 && HostLineSpeed(master) != options.baud) {
            Discard(rx.size(), "sent at another baud rate than the module's");
            continue;
        }
        if (rx.size() > kMaxInput) {
            Discard(rx.size() - kMaxInput, "input overflow while answering");
        }
    }
}

// Counts the opens and closes of the slave queued so far; true when the
// count of host descriptors fell to zero on the way.
bool Simulator::Impl::ReadWatchEvents() {
    alignas(inotify_event) char buffer[4096];
    bool closed = false;
    for (;;) {
        const ssize_t n = read(watch, buffer, sizeof buffer);
        if (n <= 0) {
            return closed;
        }
        for (ssize_t off = 0; off < n;) {
            inotify_event event{};
            std::memcpy(&event, buffer + off, sizeof event);
            off += static_cast<ssize_t>(sizeof event + event.len);
            if ((event.mask & IN_OPEN) != 0) {
                if (hostOpens++ == 0) {
                    Trace("port", Clock::now(), "opened by a host");
                }
            }
            if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0 && hostOpens > 0) {
                closed = --hostOpens == 0 || closed;
            }
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                hostOpens = 0;  // lost count; the next close event will not go below zero
            }
        }
    }
}

// When the last host has closed the port, makes the pty ready for the next
// one as a serial port would be: no stale answer bytes queued, raw mode
// again, and exclusive use released (the flag lives as long as our own
// slave descriptor). A host that opens again at once keeps the port as it
// is, its exclusive flag included; the flag is released last, so a host
// that finds it cleared also finds the rest done.
void Simulator::Impl::DrainWatch() {
    if (!ReadWatchEvents() || hostOpens != 0) {
        return;
    }
    DropUnreadAnswers();
    MakeRaw(slave);
    ReadWatchEvents();
    if (hostOpens != 0) {
        Trace("port", Clock::now(), "closed by the host and opened again at once");
        return;
    }
    ioctl(slave, TIOCNXCL);
    Trace("port", Clock::now(), "closed by the host");
}

// Reads away, through our own slave descriptor, what we sent and nobody has
// read. A flush alone is not enough: bytes the kernel has not yet moved
// into the slave's input queue survive it, while polling the slave first
// waits for them to land.
void Simulator::Impl::DropUnreadAnswers() {
    std::size_t dropped = 0;
    for (;;) {
        pollfd pfd{slave, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0) {
            break;
        }
        std::uint8_t buffer[4096];
        const ssize_t n = read(slave, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        dropped += static_cast<std::size_t>(n);
    }
    tcflush(slave, TCIFLUSH);
    if (dropped > 0) {
        Trace("port", Clock::now(),
              "dropped " + std::to_string(dropped) + " answer bytes nobody read");
    }
}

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
    rx.erase(rx.begin(), rx.begin() + static_cast<long>(n));
    rxAt.erase(rxAt.begin(), rxAt.begin() + static_cast<long>(n));
}

void Simulator::Impl::FlushSkipTrace() {
    if (!pendingSkip.empty()) {
        Trace("skip", pendingSkipAt, pendingSkipWhy, pendingSkip);
        pendingSkip.clear();
    }
}

bool Simulator::Impl::ParseInput(Clock::time_point now) {
    if (rx.empty()) {
        return false;
    }
    const Scan scan = ScanRequest(rx);
    if (scan.result == ScanResult::kNotAFrame) {
        if (rx[0] != kFrameStart) {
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
        std::lock_guard lock(mutex);
        AddRecord({WireRecord::Kind::kRequest, frame, first, last});
        lastWasDiscard = false;
        ++counters.requests[cmd];
        plan = MatchFaults(frame);
        if (plan.noAnswer) {
            ++counters.unanswered;
            if (plan.removeCard) {
                present = false;
            }
            NoteHandled();
        }
    }
    Trace("host>", first, DescribeRequest(frame), frame, RequestSecrets(frame));
    if (plan.noAnswer) {
        Trace("fault", Clock::now(), "no answer [" + plan.faults + "]");
        return true;
    }
    const Clock::time_point arrival = std::max(last, first + WireTime(frame.size(), options.baud));
    Exchange ex;
    ex.request = std::move(frame);
    ex.start = arrival + options.turnaround + milliseconds(plan.lateMs);
    ex.plan = std::move(plan);
    current = std::move(ex);
    return true;
}

// Under `mutex`. Each matching fault uses up one of its count.
Plan Simulator::Impl::MatchFaults(std::span<const std::uint8_t> frame) {
    Plan plan;
    const std::uint8_t cmd = frame[2];
    for (ActiveFault& af : faults) {
        Fault& f = af.fault;
        if (f.command != Fault::kAnyCommand && f.command != cmd) {
            continue;
        }
        if (f.removeAfter) {
            if (*f.removeAfter > 0) {
                --*f.removeAfter;
            }
            if (*f.removeAfter == 0) {
                plan.removeCard = true;
            }
            continue;
        }
        if (f.chunk) {
            // Fires at its sector and fails the rest of that pass; a chunk at
            // or before its sector starts a new pass.
            const std::uint8_t sector = frame[3];
            if (sector <= *f.chunk) {
                af.tripped = false;
            }
            bool fire = false;
            if (sector == *f.chunk && (!f.count || *f.count > 0)) {
                fire = true;
                af.tripped = true;
                if (f.count) {
                    --*f.count;
                }
            } else if (sector > *f.chunk && af.tripped) {
                fire = true;
            }
            if (!fire) {
                continue;
            }
            plan.chunkFail = true;
        } else if (f.count) {
            --*f.count;
        }
        plan.noAnswer = plan.noAnswer || f.noAnswer;
        plan.lateMs = std::max(plan.lateMs, f.lateMs);
        plan.badXor = plan.badXor || f.badXor;
        plan.extra = std::max(plan.extra, f.extra);
        plan.noise = std::max(plan.noise, f.noise);
        if (f.station) {
            plan.station = f.station;
        }
        if (f.echo) {
            plan.echo = f.echo;
        }
        if (f.status) {
            plan.status = f.status;
        }
        if (f.truncate) {
            plan.truncate = f.truncate;
        }
        if (f.pauseMs != 0) {
            plan.pauseMs = f.pauseMs;
            plan.pauseAfter = f.pauseAfter;
        }
        plan.faults += (plan.faults.empty() ? "" : ", ") + FormatFault(f);
    }
    std::erase_if(faults, [](const ActiveFault& af) {
        const Fault& f = af.fault;
        return (f.removeAfter && *f.removeAfter == 0) || (f.count && *f.count == 0 && !af.tripped);
    });
    return plan;
}

bool Simulator::Impl::Progress(Clock::time_point now, std::optional<Clock::time_point>* deadline,
                               bool* wantWrite) {
    Exchange& ex = *current;
    if (!ex.started) {
        if (now < ex.start) {
            *deadline = ex.start;
            return false;
        }
        Execute(ex);
        ex.started = true;
        ex.base = now;
    }
    auto due = [&](std::size_t i) {
        Clock::time_point t = ex.base + WireTime(i, options.baud);
        if (i >= ex.pauseIndex) {
            t += milliseconds(ex.plan.pauseMs);
        }
        return t;
    };
    std::size_t end = ex.sent;
    while (end < ex.wire.size() && due(end) <= now) {
        ++end;
    }
    if (end > ex.sent) {
        const std::size_t want = end - ex.sent;
        const ssize_t n = write(master, ex.wire.data() + ex.sent, want);
        if (n > 0) {
            if (ex.sent == 0) {
                ex.firstWrite = now;
            }
            ex.sent += static_cast<std::size_t>(n);
            ex.lastWrite = now;
        }
        if (n < static_cast<ssize_t>(want)) {
            if (!ex.stalledSince) {
                ex.stalledSince = now;  // the host is not reading and the pty is full
            }
        } else {
            ex.stalledSince.reset();
        }
    }
    if (ex.sent == ex.wire.size()) {
        Complete(ex, false);
        current.reset();
        return true;
    }
    if (ex.stalledSince) {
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
        next = std::max(next, ex.lastWrite + kBurstInterval);
    }
    *deadline = next;
    return false;
}

void Simulator::Impl::Execute(Exchange& ex) {
    const std::uint8_t cmd = ex.request[2];
    const std::size_t len = ResponseLength(cmd);
    std::vector<std::uint8_t> frame(len, 0);
    frame[0] = kFrameStart;
    frame[1] = options.station;
    frame[2] = cmd;
    const Plan& plan = ex.plan;
    std::uint8_t status = kStatusOk;
    {
        std::lock_guard lock(mutex);
        if (plan.chunkFail) {
            // The chunk is lost whatever the acknowledgement says.
            status = plan.status.value_or(kDefaultChunkStatus);
        } else if (plan.status && *plan.status != kStatusOk) {
            status = *plan.status;  // reported failure: nothing done, no data
        } else {
            status = RunCommand(ex.request, frame.data() + 4, &ex.cardWritten);
            if (status != kStatusOk) {
                std::fill(frame.begin() + 4, frame.end(), 0);
            }
            if (plan.status) {
                status = *plan.status;
            }
        }
    }
    frame[3] = status;
    ex.status = status;
    if (plan.echo) {
        frame[2] = *plan.echo;
    }
    frame[len - 1] = XorOf(std::span(frame).subspan(2, len - 3));
    if (plan.station) {
        frame[1] = *plan.station;
    }
    if (plan.badXor) {
        frame[len - 1] = static_cast<std::uint8_t>(frame[len - 1] ^ 0xFF);
    }
    if (plan.truncate && *plan.truncate < frame.size()) {
        frame.resize(*plan.truncate);
    }
    ex.wire.assign(plan.noise, kFillByte);
    ex.wire.insert(ex.wire.end(), frame.begin(), frame.end());
    ex.wire.insert(ex.wire.end(), plan.extra, kFillByte);
    if (plan.pauseMs != 0) {
        ex.pauseIndex = plan.noise + plan.pauseAfter;
    }
}

// Under `mutex`. Carries out a request on the card; the answer data goes to
// `data` (the frame after its status byte), which is zero on entry.
std::uint8_t Simulator::Impl::RunCommand(std::span<const std::uint8_t> req, std::uint8_t* data,
                                         bool* written) {
    const std::uint8_t cmd = req[2];
    if (NeedsCard(cmd) && !present) {
        return options.notReadyStatus;
    }
    auto readBlock = [&](std::size_t block, std::uint8_t* out) {
        std::memcpy(out, card.data() + BlockOffset(block), kBlockSize);
        if (options.keyAReadsAsZero && IsTrailer(block)) {
            std::memset(out, 0, 6);
        }
    };
    switch (cmd) {
        case command::ReadBlock: {
            const std::size_t block = req[3];
            if (block >= kBlockCount) {
                return kStatusFailed;
            }
            readBlock(block, data);
            return kStatusOk;
        }
        case command::WriteBlock: {
            const std::size_t block = req[3];
            if (block == 0 || block >= kBlockCount) {
                return kStatusFailed;  // the manufacturer block is read-only
            }
            std::memcpy(card.data() + BlockOffset(block), req.data() + 4, kBlockSize);
            *written = true;
            return kStatusOk;
        }
        case command::ReadSerial:
            std::memcpy(data, card.data(), 4);
            return kStatusOk;
        case command::ReadCard:
            for (std::size_t block = 0; block < kBlockCount; ++block) {
                readBlock(block, data + BlockOffset(block));
            }
            return kStatusOk;
        case command::WriteChunk: {
            const std::size_t sector = req[3];
            if (sector >= kSectorCount) {
                return kStatusFailed;
            }
            const std::size_t firstBlock = sector == 0 ? 1 : sector * 4;
            const std::size_t blocks = sector == 0 ? 3 : 4;
            std::memcpy(card.data() + BlockOffset(firstBlock), req.data() + 4, blocks * kBlockSize);
            *written = true;
            return kStatusOk;
        }
        default:
            return kStatusOk;  // probe, beep, authenticate and the others: nothing to do
    }
}

void Simulator::Impl::Complete(Exchange& ex, bool abandoned) {
    const std::uint8_t cmd = ex.request[2];
    // Without a host on the port nobody will read the answer; do not leave it
    // queued for the next host to trip over.
    if (watch >= 0) {
        DrainWatch();
        if (hostOpens == 0) {
            DropUnreadAnswers();
        }
    }
    {
        std::lock_guard lock(mutex);
        if (ex.sent > 0) {
            AddRecord({WireRecord::Kind::kResponse,
                       std::vector<std::uint8_t>(ex.wire.begin(),
                                                 ex.wire.begin() + static_cast<long>(ex.sent)),
                       ex.firstWrite, ex.lastWrite});
            lastWasDiscard = false;
            ++counters.responses[cmd];
        }
        if (abandoned) {
            ++counters.abandoned;
        }
        if (ex.plan.removeCard) {
            present = false;
        }
        NoteHandled();
    }
    if (options.trace) {
        std::string text =
            DescribeRequest(ex.request) + ": " + DescribeStatus(ex.status, options.notReadyStatus);
        if (!ex.plan.faults.empty()) {
            text += " [fault " + ex.plan.faults + "]";
        }
        if (abandoned) {
            text += " (host stopped reading; rest dropped)";
        }
        Trace("<sim", ex.sent > 0 ? ex.firstWrite : Clock::now(), text,
              std::span(ex.wire).first(ex.sent), AnswerSecrets(ex.request, ex.plan.noise, ex.sent));
        if (ex.plan.removeCard) {
            Trace("card", Clock::now(), "taken away [fault]");
        }
    }
    if (ex.cardWritten && options.onCardWritten) {
        options.onCardWritten();
    }
}

// Under `mutex`.
void Simulator::Impl::AddRecord(WireRecord record) {
    log.push_back(std::move(record));
    while (options.logLimit != 0 && log.size() > options.logLimit) {
        log.pop_front();
    }
}

// Under `mutex`.
void Simulator::Impl::NoteHandled() {
    ++counters.handled;
    handledCv.notify_all();
}

void Simulator::Impl::Trace(const char* direction, Clock::time_point at, const std::string& text,
                            std::span<const std::uint8_t> bytes) {
    Trace(direction, at, text, bytes, {});
}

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
        line.append(std::strlen(head), ' ');
        line +=
            HexBytes(bytes, std::strlen(head), options.traceSecrets ? std::vector<bool>() : hidden);
    }
    line += '\n';
    std::FILE* out = options.traceOut != nullptr ? options.traceOut : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace tq::sim
