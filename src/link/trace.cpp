#include "link/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "link/command_set.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace tq::trace {

std::FILE* Sink = nullptr;

namespace {

bool ownsSink = false;
double startMs = 0;
// A frame went out since the last status line: its result is worth a line,
// the many successes of accessors that send nothing are not.
bool exchanged = false;

double NowMs() {
#ifdef _WIN32
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
#else
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
#endif
}

// The variable as the process has it now; on Windows the CRT's copy may
// predate a change the host made, so the system's block is asked.
bool ReadSetting(char* out, std::size_t size) {
#ifdef _WIN32
    const DWORD n = GetEnvironmentVariableA("TQCARD_TRACE", out, static_cast<DWORD>(size));
    return n > 0 && n < size;
#else
    const char* value = std::getenv("TQCARD_TRACE");
    if (value == nullptr || value[0] == '\0' || std::strlen(value) >= size) {
        return false;
    }
    std::strcpy(out, value);
    return true;
#endif
}

#ifndef _WIN32
// Says on stderr why the trace is off; the call itself goes on untraced.
void Refuse(const char* path, const char* why) {
    std::fprintf(stderr, "TQCARD_TRACE: no trace to '%s': %s\n", path, why);
}
#endif

std::FILE* OpenFile(const char* path) {
#ifdef _WIN32
    return std::fopen(path, "a");
#else
    // The trace holds card numbers, so it must not be redirected: a link
    // planted at the name is not followed, and an existing file is taken
    // only when it is a regular file of ours that no one else can write
    // (else another user could read what we append, or put words in it).
    const int fd = ::open(
        path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        Refuse(path, errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    const char* why = nullptr;
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_uid != geteuid()) {
        why = "the file belongs to another user";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "the file is writable by group or others";
    }
    if (why != nullptr) {
        ::close(fd);
        Refuse(path, why);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "a");
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
#endif
}

// One line, built on the stack and written in one piece.
class Line {
  public:
    Line() { Add("%10.3f ", NowMs() - startMs); }
    [[gnu::format(printf, 2, 3)]] void Add(const char* format, ...) {
        if (used_ >= sizeof text_) {
            return;
        }
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, format, args);
        va_end(args);
        if (n > 0) {
            used_ += static_cast<std::size_t>(n);
            if (used_ >= sizeof text_) {
                used_ = sizeof text_ - 1;
            }
        }
    }
    void Hex(const std::uint8_t* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            Add(" %02X", bytes[i]);
        }
    }
    ~Line() {
        if (Sink == nullptr) {
            return;
        }
        std::fwrite(text_, 1, used_, Sink);
        std::fputc('\n', Sink);
        std::fflush(Sink);
    }

  private:
    char text_[240] = {};
    std::size_t used_ = 0;
};

void Command(Line& line, std::uint8_t command) {
    line.Add("%02X %-12s", command, CommandName(command));
}

// Data of a request: `shown` leading bytes in hex, the rest as a length.
void Data(Line& line, const std::uint8_t* data, std::size_t count, std::size_t shown) {
    if (count == 0) {
        return;
    }
    if (shown > count) {
        shown = count;
    }
    line.Add(" data");
    line.Hex(data, shown);
    if (count > shown) {
        line.Add(" <%u bytes>", static_cast<unsigned>(count - shown));
    }
}

// How many leading data bytes of a request are harmless to show: block and
// sector numbers, the beep and serial requests; nothing of the rest.
std::size_t ShownRequestBytes(std::uint8_t commandByte, std::size_t count) {
    switch (commandByte) {
        case command::ReadBlock:
        case command::Beep:
        case command::ReadSerial:
            return count;
        case command::WriteBlock:  // the block number; its content may be a trailer
        case command::WriteChunk:  // the sector number
            return 1;
        default:
            return 0;
    }
}

}  // namespace

const char* CommandName(std::uint8_t commandByte) {
    return CommandTraceName(commandByte);
}

void Open(std::uint16_t port, std::uint32_t baud) {
    Close();
    char path[1024];
    if (!ReadSetting(path, sizeof path)) {
        return;
    }
    if (std::strcmp(path, "-") == 0) {
        Sink = stderr;
        ownsSink = false;
    } else {
        Sink = OpenFile(path);
        ownsSink = Sink != nullptr;
    }
    if (Sink == nullptr) {
        return;
    }
    startMs = NowMs();
    Line line;
    line.Add("open COM%u at %u baud", static_cast<unsigned>(port), static_cast<unsigned>(baud));
#ifndef _WIN32
    // A host that was given a device path reaches it through this mapping:
    // the trace names the device it saw as well as the number.
    char name[32];
    std::snprintf(name, sizeof name, "TQCARD_COM%u", static_cast<unsigned>(port));
    if (const char* device = std::getenv(name); device != nullptr && device[0] != '\0') {
        line.Add(" (%s)", device);
    }
#endif
}

void Close() {
    if (Sink == nullptr) {
        return;
    }
    {
        Line line;
        line.Add("close");
    }
    if (ownsSink) {
        std::fclose(Sink);
    }
    Sink = nullptr;
    ownsSink = false;
}

void Request(const std::uint8_t* frame, std::uint16_t length, int attempts, bool written) {
    if (length < 4) {
        return;
    }
    exchanged = true;
    Line line;
    line.Add("> ");
    Command(line, frame[2]);
    const std::size_t count = length - 4u;
    line.Add(" st %02X len %u", frame[1], static_cast<unsigned>(count));
    Data(line, frame + 3, count, ShownRequestBytes(frame[2], count));
    if (!written) {
        line.Add(" | not written in %d attempts", attempts);
    } else if (attempts > 1) {
        line.Add(" | written on attempt %d", attempts);
    }
}

void Response(std::uint8_t commandByte, const std::uint8_t* frame, std::uint32_t received,
              std::uint32_t expected, std::int16_t check, const std::uint8_t* request) {
    Line line;
    line.Add("< ");
    Command(line, commandByte);
    if (received >= 2) {
        line.Add(" st %02X", frame[1]);
    } else {
        line.Add(" st --");
    }
    line.Add(" len %u/%u", static_cast<unsigned>(received), static_cast<unsigned>(expected));
    switch (check) {
        case 0:
            break;
        case 1:
            line.Add(" failed: nothing received");
            return;
        case 2:
            line.Add(received == 0 ? " failed: nothing received" : " failed: no frame start");
            return;
        case 3:
            line.Add(" failed: wrong station");
            return;
        case 4:
            line.Add(" failed: wrong command echo %02X", frame[2]);
            return;
        case 5:
            line.Add(" failed: bad XOR");
            return;
        default:
            line.Add(" failed");
            return;
    }
    line.Add(" status %02X", frame[3]);
    const std::size_t count = expected >= 5 ? expected - 5u : 0u;
    if (count == 0) {
        return;
    }
    if (commandByte == command::ReadSerial) {
        Data(line, frame + 4, count, count);
    } else if (commandByte == command::ReadBlock && request != nullptr) {
        line.Add(" block %u data <%u bytes>", request[3], static_cast<unsigned>(count));
    } else {
        line.Add(" data <%u bytes>", static_cast<unsigned>(count));
    }
}

void Retry(std::uint8_t command, int attempt, int of, std::int16_t result) {
    Line line;
    line.Add("~ ");
    Command(line, command);
    line.Add(" attempt %d/%d gave %d%s", attempt, of, static_cast<int>(result),
             attempt < of ? ", retrying" : ", giving up");
}

void Status(std::int16_t code, bool fromResult, std::int16_t result) {
    if (!exchanged && code == 0) {
        return;
    }
    exchanged = false;
    Line line;
    if (fromResult) {
        line.Add("= result %d -> status %d", static_cast<int>(result), static_cast<int>(code));
    } else {
        line.Add("= status %d", static_cast<int>(code));
    }
}

}  // namespace tq::trace
