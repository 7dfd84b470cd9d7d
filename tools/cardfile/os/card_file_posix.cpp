// POSIX backend of card files: a save target holds its directory open and
// works inside it by name (openat, renameat), so that a directory or symlink
// swapped in later is never followed.

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "card_file.h"
#include "os/card_file_os.h"

namespace tq::cardfile {

namespace os {

int CloseFile(int fd) {
    return close(fd);
}

long ReadSome(int fd, char* buffer, std::size_t size) {
    return static_cast<long>(read(fd, buffer, size));
}

long WriteSome(int fd, const char* data, std::size_t size) {
    return static_cast<long>(write(fd, data, size));
}

// O_EXCL makes the call fail with EEXIST when the name is taken, even by a dangling link. The
// process umask can only remove bits from kPrivateMode.
int CreatePrivate(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                static_cast<mode_t>(kPrivateMode));
}

bool FlushToDisk(int fd) {
    return fsync(fd) == 0;
}

int OpenForReading(const std::string& path) {
    // Non-blocking, so that a FIFO planted at the name cannot hang the open.
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// Asks about the open descriptor, not the path, so the answer concerns the very file that will be
// read. `size` is set only when the result is true.
bool IsRegular(int fd, long long& size) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    size = st.st_size;
    return true;
}

}  // namespace os

namespace {

using detail::ErrnoText;
using detail::Quoted;

// Twelve random hex digits for a temporary name; the exclusive create makes
// a guessed name fail, never redirect.
std::string RandomSuffix() {
    static unsigned counter = 0;
    std::uint8_t bytes[6] = {};
    // A short or failed getrandom falls back to process id, time and counter. The counter
    // separates two names made by one process within the same second.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const unsigned long long mix = static_cast<unsigned long long>(getpid()) << 24 ^
                                       static_cast<unsigned long long>(std::time(nullptr)) ^
                                       ++counter;
        for (int i = 0; i < 6; ++i) {
            bytes[i] = static_cast<std::uint8_t>(mix >> (8 * i));
        }
    }
    // Six bytes give twelve digits, plus the closing zero.
    char text[13];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    return text;
}

}  // namespace

SaveTarget& SaveTarget::operator=(SaveTarget&& other) noexcept {
    if (this != &other) {
        Close();
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
        // Leaves -1 behind, so that only one of the two objects ever closes the descriptor. The
        // old one was closed above, before it is overwritten.
        directoryFd_ = std::exchange(other.directoryFd_, -1);
    }
    return *this;
}

// May be called repeatedly, because the descriptor is set to -1 once it is closed.
void SaveTarget::Close() {
    if (directoryFd_ >= 0) {
        close(directoryFd_);
        directoryFd_ = -1;
    }
    name_.clear();
}

// Closes the previous target first and sets the members last, so after a failed Open the object is
// closed, not still aimed at the old file.
bool SaveTarget::Open(const std::string& path, std::string& error) {
    Close();
    std::string directory;
    std::string name;
    if (!detail::SplitPath(path, "/", directory, name)) {
        error = "cannot save to " + Quoted(path) + ": no file name";
        return false;
    }
    // This descriptor fixes the directory for all later calls. If the path is renamed or replaced
    // afterwards, they still work in the directory opened here.
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the directory of " + Quoted(path) + ": " + ErrnoText();
        return false;
    }
    struct stat st {};
    // A name that does not exist passes, since saving may create it. AT_SYMLINK_NOFOLLOW makes the
    // call describe a link itself; otherwise S_ISLNK could not be true here.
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

// True for anything at the name, including a directory or a dangling link, because links are not
// followed.
bool SaveTarget::Exists() const {
    struct stat st {};
    return IsOpen() && fstatat(directoryFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes a complete new file beside the old one and then renames it over the name. Until the
// rename the old contents stay whole, and each failure after the temporary is created removes it
// again.
bool SaveTarget::Replace(std::string_view bytes, unsigned newMode, std::string& error,
                         std::string* notice) const {
    if (!IsOpen()) {
        error = "no file to save to";
        return false;
    }
    struct stat st {};
    bool keepMode = false;
    // Checked again because the name may have changed since Open. If nothing is there, `keepMode`
    // stays false and the new file simply gets `newMode`.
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
        // With newMode 0600, the user's own 0640 file gives 0640 & 0007 & ~0600 = 0 and keeps its
        // mode. A 0644 file leaves 4, so the new file stays at 0600.
        keepMode = st.st_uid == geteuid() && (st.st_mode & others & ~newMode) == 0;
        // Filled before anything is written, so the notice describes what happened only if Replace
        // then returns true.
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
    // Only a name already taken is worth another suffix; other errors would repeat. The temporary
    // must be in the same directory because a rename cannot cross file systems.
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
    bool written = detail::WriteAll(fd, bytes);
    if (written && keepMode) {
        // Set through the descriptor after the write, so a wider group mode applies only once the
        // contents are complete. Unlike the mode given to openat, this one is not reduced by the
        // umask.
        written = fchmod(fd, st.st_mode & 07777) == 0;
    }
    // Must precede the rename; otherwise a crash could leave the name on a file whose contents
    // never reached the disk.
    written = written && fsync(fd) == 0;
    // Taken before close and unlinkat, either of which may change errno after a failed write.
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

// Failure is ignored, so a file already gone is no error. The target stays open and can be saved
// to again.
void SaveTarget::Remove() const {
    if (!IsOpen()) {
        return;
    }
    unlinkat(directoryFd_, name_.c_str(), 0);
}

}  // namespace tq::cardfile
