#include "pty_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "line_speed.h"

namespace tq::sim {
namespace {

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

bool PtyLink::Open(const std::string& linkPath, bool cookedSlave, std::string* error) {
    auto fail = [&](const std::string& text) {
        SetError(error, text);
        CloseFd(&watch_);
        CloseFd(&wake_);
        CloseFd(&slave_);
        CloseFd(&master_);
        slavePath_.clear();
        return false;
    };
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        return fail(ErrnoText("cannot open a pseudo-terminal"));
    }
    char name[256];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        return fail(ErrnoText("cannot set up the pseudo-terminal"));
    }
    slavePath_ = name;
    // Holding the slave open ourselves keeps the master from seeing a hang-up
    // whenever the host closes its port.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        return fail(ErrnoText("cannot open " + slavePath_));
    }
    if (!cookedSlave) {
        MakeRaw(slave_);
    }
    // Non-blocking both: the module must never hang in a read or a write.
    for (const int fd : {master_, slave_}) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            return fail(ErrnoText("cannot make the pty non-blocking"));
        }
    }
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        return fail(ErrnoText("cannot create an eventfd"));
    }
    // Opens and closes of the slave tell when a host has let go of the port.
    // Without them the simulator still works, only without the clean-up.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 &&
        inotify_add_watch(watch_, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        CloseFd(&watch_);
    }
    if (!linkPath.empty()) {
        std::string linkError;
        if (!CreateLink(linkPath, slavePath_, &linkError)) {
            return fail(linkError);
        }
        linkPath_ = linkPath;
    }
    hostOpens_ = 0;
    return true;
}

void PtyLink::Close() {
    if (!linkPath_.empty()) {
        RemoveLink(linkPath_, slavePath_);
        linkPath_.clear();
    }
    CloseFd(&watch_);
    CloseFd(&wake_);
    CloseFd(&slave_);
    CloseFd(&master_);
}

void PtyLink::Wake() {
    const std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
        // The eventfd cannot be full; the module also checks its flag on every wake.
    }
}

void PtyLink::ClearWake() {
    std::uint64_t value = 0;
    if (read(wake_, &value, sizeof value) < 0) {
        // Nothing to do: the flag is what counts.
    }
}

ssize_t PtyLink::Read(std::uint8_t* buffer, std::size_t size) {
    return read(master_, buffer, size);
}

ssize_t PtyLink::Write(const std::uint8_t* bytes, std::size_t size) {
    return write(master_, bytes, size);
}

std::uint32_t PtyLink::HostLineSpeed() const {
    return sim::HostLineSpeed(master_);
}

// Counts the opens and closes of the slave queued so far; true when the
// count of host descriptors fell to zero on the way.
bool PtyLink::ReadWatchEvents() {
    alignas(inotify_event) char buffer[4096];
    bool closed = false;
    for (;;) {
        const ssize_t n = read(watch_, buffer, sizeof buffer);
        if (n <= 0) {
            return closed;
        }
        for (ssize_t off = 0; off < n;) {
            inotify_event event{};
            std::memcpy(&event, buffer + off, sizeof event);
            off += static_cast<ssize_t>(sizeof event + event.len);
            if ((event.mask & IN_OPEN) != 0) {
                if (hostOpens_++ == 0) {
                    note_("opened by a host");
                }
            }
            if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0 && hostOpens_ > 0) {
                closed = --hostOpens_ == 0 || closed;
            }
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                hostOpens_ = 0;  // lost count; the next close event will not go below zero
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
void PtyLink::DrainWatch() {
    if (!ReadWatchEvents() || hostOpens_ != 0) {
        return;
    }
    DropUnreadAnswers();
    MakeRaw(slave_);
    ReadWatchEvents();
    if (hostOpens_ != 0) {
        note_("closed by the host and opened again at once");
        return;
    }
    ioctl(slave_, TIOCNXCL);
    note_("closed by the host");
}

void PtyLink::DropAnswerWithoutHost() {
    if (watch_ >= 0) {
        DrainWatch();
        if (hostOpens_ == 0) {
            DropUnreadAnswers();
        }
    }
}

// Reads away, through our own slave descriptor, what we sent and nobody has
// read. A flush alone is not enough: bytes the kernel has not yet moved
// into the slave's input queue survive it, while polling the slave first
// waits for them to land.
void PtyLink::DropUnreadAnswers() {
    std::size_t dropped = 0;
    for (;;) {
        pollfd pfd{slave_, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0) {
            break;
        }
        std::uint8_t buffer[4096];
        const ssize_t n = read(slave_, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        dropped += static_cast<std::size_t>(n);
    }
    tcflush(slave_, TCIFLUSH);
    if (dropped > 0) {
        note_("dropped " + std::to_string(dropped) + " answer bytes nobody read");
    }
}

}  // namespace tq::sim
