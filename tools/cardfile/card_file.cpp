// Loading and saving card files.

#include "card_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/random.h>
#include <unistd.h>
#endif

namespace tq::cardfile {
namespace {

std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

std::string ErrnoText() {
    return std::strerror(errno);
}

#ifdef _WIN32
int CloseFile(int fd) {
    return _close(fd);
}
long ReadSome(int fd, char* buffer, std::size_t size) {
    return _read(fd, buffer, static_cast<unsigned>(size));
}
long WriteSome(int fd, const char* data, std::size_t size) {
    return _write(fd, data, static_cast<unsigned>(size));
}
int OpenForReading(const std::string& path) {
    return _open(path.c_str(), _O_RDONLY | _O_BINARY);
}
bool IsRegular(int fd, long long& size) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        return false;
    }
    size = st.st_size;
    return true;
}
#else
int CloseFile(int fd) {
    return close(fd);
}
long ReadSome(int fd, char* buffer, std::size_t size) {
    return static_cast<long>(read(fd, buffer, size));
}
long WriteSome(int fd, const char* data, std::size_t size) {
    return static_cast<long>(write(fd, data, size));
}
int OpenForReading(const std::string& path) {
    // Non-blocking, so that a FIFO planted at the name cannot hang the open.
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}
bool IsRegular(int fd, long long& size) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    size = st.st_size;
    return true;
}
#endif

bool WriteAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const long n = WriteSome(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads at most `limit` bytes; false with errno on a read error.
bool ReadUpTo(int fd, std::size_t limit, std::string& bytes) {
    bytes.assign(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const long n = ReadSome(fd, bytes.data() + got, limit - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return true;
}

// Twelve random hex digits for a temporary name; the exclusive create makes
// a guessed name fail, never redirect.
std::string RandomSuffix() {
    static unsigned counter = 0;
    std::uint8_t bytes[6] = {};
#ifdef _WIN32
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const unsigned long long mix = static_cast<unsigned long long>(now.QuadPart) ^
                                   (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                                   ++counter;
    for (int i = 0; i < 6; ++i) {
        bytes[i] = static_cast<std::uint8_t>(mix >> (8 * i));
    }
#else
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const unsigned long long mix = static_cast<unsigned long long>(getpid()) << 24 ^
                                       static_cast<unsigned long long>(std::time(nullptr)) ^
                                       ++counter;
        for (int i = 0; i < 6; ++i) {
            bytes[i] = static_cast<std::uint8_t>(mix >> (8 * i));
        }
    }
#endif
    char text[13];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    return text;
}

// The directory part ("." when there is none) and the final name of a path.
bool SplitPath(const std::string& path, std::string& directory, std::string& name) {
    const std::size_t slash = path.find_last_of(
#ifdef _WIN32
        "/\\"
#else
        "/"
#endif
    );
    if (slash == std::string::npos) {
        directory = ".";
        name = path;
    } else {
        directory = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    return !name.empty() && name != "." && name != "..";
}

}  // namespace

bool Load(const std::string& path, std::optional<Format> format, CardBytes& card,
          std::string& error) {
    const Format form = ChooseFormat(path, format);
    const int fd = OpenForReading(path);
    if (fd < 0) {
        error = "cannot open card file " + Quoted(path) + ": " + ErrnoText();
        return false;
    }
    long long size = 0;
    if (!IsRegular(fd, size)) {
        CloseFile(fd);
        error = "card file " + Quoted(path) + " is not a regular file";
        return false;
    }
    std::string bytes;
    const bool read = ReadUpTo(fd, MaxFileBytes(form) + 1, bytes);
    const std::string readError = read ? std::string() : ErrnoText();
    CloseFile(fd);
    if (!read) {
        error = "cannot read card file " + Quoted(path) + ": " + readError;
        return false;
    }
    if (bytes.size() > MaxFileBytes(form)) {
        error = "card file " + Quoted(path) + " holds " + std::to_string(size) +
                " bytes or more, more than any " + FormatName(form) + " card file (" +
                std::to_string(MaxFileBytes(form)) + " bytes at most)";
        return false;
    }
    std::string why;
    if (!Decode(bytes, form, card, why)) {
        error = "card file " + Quoted(path) + ": " + why;
        return false;
    }
    return true;
}

SaveTarget::~SaveTarget() {
    Close();
}

SaveTarget::SaveTarget(SaveTarget&& other) noexcept {
    *this = std::move(other);
}

SaveTarget& SaveTarget::operator=(SaveTarget&& other) noexcept {
    if (this != &other) {
        Close();
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
#ifdef _WIN32
        directory_ = std::move(other.directory_);
#else
        directoryFd_ = std::exchange(other.directoryFd_, -1);
#endif
    }
    return *this;
}

void SaveTarget::Close() {
#ifndef _WIN32
    if (directoryFd_ >= 0) {
        close(directoryFd_);
        directoryFd_ = -1;
    }
#endif
    name_.clear();
}

#ifdef _WIN32

bool SaveTarget::Open(const std::string& path, std::string& error) {
    Close();
    std::string directory;
    std::string name;
    if (!SplitPath(path, directory, name)) {
        error = "cannot save to " + Quoted(path) + ": no file name";
        return false;
    }
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        error = "cannot save to " + Quoted(path) + ": not a regular file";
        return false;
    }
    path_ = path;
    name_ = name;
    directory_ = directory;
    return true;
}

bool SaveTarget::IsOpen() const {
    return !name_.empty();
}

bool SaveTarget::Exists() const {
    return IsOpen() && GetFileAttributesA(path_.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool SaveTarget::Replace(std::string_view bytes, unsigned, std::string& error,
                         std::string*) const {  // no POSIX modes to keep or tighten
    if (!IsOpen()) {
        error = "no file to save to";
        return false;
    }
    const DWORD attributes = GetFileAttributesA(path_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        error = "cannot save to " + Quoted(path_) + ": not a regular file";
        return false;
    }
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = directory_ + "\\." + name_ + ".tmp-" + RandomSuffix();
        fd = _open(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                   _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        error = "cannot create a temporary file beside " + Quoted(path_) + ": " + ErrnoText();
        return false;
    }
    const bool written = WriteAll(fd, bytes) && _commit(fd) == 0;
    if (_close(fd) != 0 || !written) {
        error = "cannot write " + Quoted(path_) + ": " + ErrnoText();
        _unlink(temporary.c_str());
        return false;
    }
    if (!MoveFileExA(temporary.c_str(), path_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = "cannot replace " + Quoted(path_);
        _unlink(temporary.c_str());
        return false;
    }
    return true;
}

#else

bool SaveTarget::Open(const std::string& path, std::string& error) {
    Close();
    std::string directory;
    std::string name;
    if (!SplitPath(path, directory, name)) {
        error = "cannot save to " + Quoted(path) + ": no file name";
        return false;
    }
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the directory of " + Quoted(path) + ": " + ErrnoText();
        return false;
    }
    struct stat st {};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        close(fd);
        error = "cannot save to " + Quoted(path) + ": " +
                (S_ISLNK(st.st_mode) ? "it is a symbolic link (give the file itself)"
                                     : "not a regular file");
        return false;
    }
    directoryFd_ = fd;
    path_ = path;
    name_ = name;
    return true;
}

bool SaveTarget::IsOpen() const {
    return directoryFd_ >= 0;
}

bool SaveTarget::Exists() const {
    struct stat st {};
    return IsOpen() && fstatat(directoryFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SaveTarget::Replace(std::string_view bytes, unsigned newMode, std::string& error,
                         std::string* notice) const {
    if (!IsOpen()) {
        error = "no file to save to";
        return false;
    }
    struct stat st {};
    bool keepMode = false;
    if (fstatat(directoryFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) {
            error = "cannot save to " + Quoted(path_) + ": " +
                    (S_ISLNK(st.st_mode) ? "it has become a symbolic link" : "not a regular file");
            return false;
        }
        // Another user's file, or one that any user may read or write, is not
        // a mode to copy onto a file that holds the card's keys; a group the
        // owner chose to share with keeps its bits.
        const auto others = static_cast<mode_t>(S_IRWXO);
        keepMode = st.st_uid == geteuid() && (st.st_mode & others & ~newMode) == 0;
        if (!keepMode && notice != nullptr) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            char tight[8];
            std::snprintf(tight, sizeof tight, "%04o", newMode);
            *notice = "the mode of " + Quoted(path_) + " was tightened to " + tight +
                      ": the file it replaced was " +
                      (st.st_uid != geteuid() ? "another user's, " : "") + "mode " + mode;
        }
    }
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = "." + name_ + ".tmp-" + RandomSuffix();
        fd = openat(directoryFd_, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(newMode));
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        error = "cannot create a temporary file beside " + Quoted(path_) + ": " + ErrnoText();
        return false;
    }
    bool written = WriteAll(fd, bytes);
    if (written && keepMode) {
        written = fchmod(fd, st.st_mode & 07777) == 0;
    }
    written = written && fsync(fd) == 0;
    const std::string writeError = ErrnoText();
    if (close(fd) != 0 || !written) {
        error = "cannot write " + Quoted(path_) + ": " + writeError;
        unlinkat(directoryFd_, temporary.c_str(), 0);
        return false;
    }
    if (renameat(directoryFd_, temporary.c_str(), directoryFd_, name_.c_str()) != 0) {
        error = "cannot replace " + Quoted(path_) + ": " + ErrnoText();
        unlinkat(directoryFd_, temporary.c_str(), 0);
        return false;
    }
    fsync(directoryFd_);  // the rename itself survives a crash; best effort
    return true;
}

#endif

void SaveTarget::Remove() const {
    if (!IsOpen()) {
        return;
    }
#ifdef _WIN32
    _unlink(path_.c_str());
#else
    unlinkat(directoryFd_, name_.c_str(), 0);
#endif
}

bool SaveTarget::Save(const CardBytes& card, Format format, std::string& error,
                      std::string* notice) const {
    return Replace(Encode(card, format), kPrivateMode, error, notice);
}

bool Save(const std::string& path, const CardBytes& card, std::optional<Format> format,
          std::string& error, std::string* notice) {
    SaveTarget target;
    return target.Open(path, error) && target.Save(card, ChooseFormat(path, format), error, notice);
}

}  // namespace tq::cardfile
