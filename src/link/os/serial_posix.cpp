// POSIX backend of the serial port layer (Linux).
//
// COM port N is the device named by the environment variable TQCARD_COM<N>,
// else /dev/ttyS<N-1>. The backend gives what the reader protocol relies on
// from the Win32 serial calls: an exclusive open, raw 8-bit bytes at any baud
// rate, a purge before every write, the input-queue count, and reads that end
// 50 ms after the last byte or when the requested count has arrived.

#include <asm/termbits.h>  // termios2 / BOTHER: baud rates without a B-constant
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "link/os/serial_os.h"
#include "link/serial_port.h"

namespace tq {
namespace {

using Nanoseconds = long long;

Nanoseconds Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanoseconds>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

constexpr Nanoseconds Ms(std::uint32_t ms) {
    return static_cast<Nanoseconds>(ms) * 1000000LL;
}

// Waits until fd is ready for the given events or the time runs out.
// Returns >0 ready, 0 timed out, <0 error or hang-up.
int WaitFor(int fd, short events, Nanoseconds timeout) {
    for (;;) {
        if (timeout <= 0) {
            return 0;
        }
        pollfd pfd{fd, events, 0};
        timespec ts{static_cast<time_t>(timeout / 1000000000LL),
                    static_cast<long>(timeout % 1000000000LL)};
        const Nanoseconds start = Now();
        const int ready = ppoll(&pfd, 1, &ts, nullptr);
        if (ready > 0) {
            if ((pfd.revents & events) != 0) {
                return 1;
            }
            return -1;  // POLLHUP / POLLERR / POLLNVAL without data
        }
        if (ready == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
        timeout -= Now() - start;
    }
}

void Purge(int fd) {
    ioctl(fd, TCFLSH, TCIOFLUSH);
}

// Raw 8-bit mode at the given rate; parity and stop bits keep what the port has.
bool ConfigurePortState(int fd, std::uint32_t baudRate) {
    if (baudRate == 0) {
        return false;  // a rate of 0 would hang the line up
    }
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return false;
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CBAUD | CIBAUD | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baudRate;
    tio.c_ospeed = baudRate;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        return false;
    }
    int rts = TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &rts);  // a pty has no modem lines; that is fine
    return true;
}

void DevicePath(std::uint16_t portNumber, char* path, std::size_t size) {
    char name[32];
    std::snprintf(name, sizeof name, "TQCARD_COM%u", static_cast<unsigned>(portNumber));
    const char* configured = std::getenv(name);
    if (configured != nullptr && configured[0] != '\0') {
        std::snprintf(path, size, "%s", configured);
    } else {
        std::snprintf(path, size, "/dev/ttyS%u", static_cast<unsigned>(portNumber - 1));
    }
}

}  // namespace

namespace os {

namespace {
thread_local const char* openFault = "";
}  // namespace

const char* LastOpenFault() {
    return openFault;
}

PortHandle OpenSerial(int index, std::uint32_t baudRate) {
    char path[4096];
    DevicePath(static_cast<std::uint16_t>(index + 1), path, sizeof path);
    openFault = "";
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        openFault = "the port's device cannot be opened (missing, or no permission)";
        return kNoPort;
    }
    // Only a terminal is a serial port. The Win32 "no sharing" open becomes
    // an exclusive flock on the open file, and nothing else: the kernel drops
    // it with the last descriptor, so the exclusion ends with the process
    // however it ends (TQClose, exit, crash, kill -9), and it holds against
    // root too. TIOCEXCL is not used: it is a flag of the terminal, not of
    // this process, so a host that dies holding the port would leave it set
    // wherever the terminal outlives it (a pty whose other side is held, a
    // device another program keeps open), and every later open by an
    // ordinary user would fail; root ignores it anyway. Programs that take no
    // lock are not kept out, as with any advisory lock. Every refusal below
    // closes the descriptor before anything on the device was changed.
    if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        openFault =
            isatty(fd) ? "another program holds the port" : "the device is not a serial port";
        close(fd);
        return kNoPort;
    }
    if (!ConfigurePortState(fd, baudRate)) {
        openFault = "the port cannot be configured";
        close(fd);
        return kNoPort;
    }
    Purge(fd);
    return fd;
}

bool CloseSerial(int /*index*/, PortHandle fd) {
    return close(fd) == 0;
}

std::uint32_t WriteSerial(PortHandle fd, const std::uint8_t* data, std::uint16_t length) {
    Purge(fd);
    const Nanoseconds deadline = Now() + Ms(port_timeouts::WriteTotalConstant +
                                            port_timeouts::WriteTotalMultiplier * length);
    std::uint32_t written = 0;
    while (written < length) {
        const ssize_t n = write(fd, data + written, length - written);
        if (n > 0) {
            written += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
        if (WaitFor(fd, POLLOUT, deadline - Now()) <= 0) {
            break;
        }
    }
    return written;
}

std::uint32_t ReadSerial(PortHandle fd, std::uint8_t* buffer, std::uint16_t length) {
    if (length == 0) {
        return 0;
    }
    const Nanoseconds deadline =
        Now() + Ms(port_timeouts::ReadTotalConstant + port_timeouts::ReadTotalMultiplier * length);
    Nanoseconds lastByte = 0;
    std::uint32_t received = 0;
    while (received < length) {
        Nanoseconds wait = deadline - Now();
        if (received > 0) {
            const Nanoseconds interval = lastByte + Ms(port_timeouts::ReadInterval) - Now();
            if (interval < wait) {
                wait = interval;
            }
        }
        if (WaitFor(fd, POLLIN, wait) <= 0) {
            break;
        }
        const ssize_t n = read(fd, buffer + received, length - received);
        if (n > 0) {
            received += static_cast<std::uint32_t>(n);
            lastByte = Now();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;  // the device went away
        }
    }
    return received;
}

std::uint32_t QueuedBytes(PortHandle fd) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(waiting);
}

bool PurgeSerial(PortHandle fd) {
    return ioctl(fd, TCFLSH, TCIOFLUSH) == 0;
}

}  // namespace os

void SleepMs(std::uint32_t milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace tq
