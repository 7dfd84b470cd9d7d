// Windows backend of card files: no POSIX modes to keep or tighten; a save
// target refuses a directory or reparse point at the name and replaces the
// file with MoveFileEx from a temporary beside it.

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "card_file.h"
#include "os/card_file_os.h"

namespace tq::cardfile {

namespace os {

int CloseFile(int fd) {
    return _close(fd);
}

long ReadSome(int fd, char* buffer, std::size_t size) {
    return _read(fd, buffer, static_cast<unsigned>(size));
}

long WriteSome(int fd, const char* data, std::size_t size) {
    return _write(fd, data, static_cast<unsigned>(size));
}

// Without _O_BINARY the runtime would write each 0x0A byte as CR LF, which would lengthen and
// corrupt a raw card.
int CreatePrivate(const std::string& path) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

// Left to the system's cache here, as a replaced card file is.
bool FlushToDisk(int) {
    return true;
}

// Text mode would turn CR LF into LF and take a 0x1A byte as the end of the file, so a raw card
// could come back short.
int OpenForReading(const std::string& path) {
    return _open(path.c_str(), _O_RDONLY | _O_BINARY);
}

// The type is a field within st_mode, hence the mask and comparison instead of a single-bit test.
// `size` is set only on success.
bool IsRegular(int fd, long long& size) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        return false;
    }
    size = st.st_size;
    return true;
}

}  // namespace os

namespace {

using detail::ErrnoText;
using detail::Quoted;

// Twelve hex digits for a temporary name; the exclusive create makes a
// guessed name fail, never redirect.
std::string RandomSuffix() {
    static unsigned counter = 0;
    std::uint8_t bytes[6] = {};
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // Only the low 48 bits are used below, so the low 16 bits of the process id land in the last
    // two bytes. The counter changes the value even if the clock has not moved between calls.
    const unsigned long long mix = static_cast<unsigned long long>(now.QuadPart) ^
                                   (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                                   ++counter;
    for (int i = 0; i < 6; ++i) {
        bytes[i] = static_cast<std::uint8_t>(mix >> (8 * i));
    }
    char text[13];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    return text;
}

// A name that cannot be queried, such as one not yet created, gives false, so a new file can be
// saved. For a link the attributes are its own, not those of its destination.
bool IsDirectoryOrLink(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
}

}  // namespace

SaveTarget& SaveTarget::operator=(SaveTarget&& other) noexcept {
    if (this != &other) {
        Close();
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
        directory_ = std::move(other.directory_);
    }
    return *this;
}

// No handle is held here, so closing just forgets the name that IsOpen tests. The old path_ and
// directory_ remain but are used only while the target is open.
void SaveTarget::Close() {
    name_.clear();
}

// Both slash kinds separate directories. The members are set only after every check, so a failed
// Open leaves the target closed.
bool SaveTarget::Open(const std::string& path, std::string& error) {
    Close();
    std::string directory;
    std::string name;
    if (!detail::SplitPath(path, "/\\", directory, name)) {
        error = "cannot save to " + Quoted(path) + ": no file name";
        return false;
    }
    if (IsDirectoryOrLink(path)) {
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
    // Asked again at each save, because nothing holds the directory or the name in place after
    // Open.
    if (IsDirectoryOrLink(path_)) {
        error = "cannot save to " + Quoted(path_) + ": not a regular file";
        return false;
    }
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // Stays in the target's directory because MoveFileEx, with the flags used below, cannot
        // move to another volume. For "card.eml" the directory is ".", which gives
        // ".\.card.eml.tmp-" and twelve digits.
        temporary = directory_ + "\\." + name_ + ".tmp-" + RandomSuffix();
        fd = _open(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                   _S_IREAD | _S_IWRITE);
        // Only a taken name leads to another try with a new suffix.
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        error = "cannot create a temporary file beside " + Quoted(path_) + ": " + ErrnoText();
        return false;
    }
    // _commit sends the data to the disk before the move, and it is skipped when the write has
    // already failed.
    const bool written = detail::WriteAll(fd, bytes) && _commit(fd) == 0;
    // _close stands first so that it runs on both outcomes. The file must be closed before it is
    // moved or deleted, since Windows refuses both while the runtime has it open.
    if (_close(fd) != 0 || !written) {
        error = "cannot write " + Quoted(path_) + ": " + ErrnoText();
        _unlink(temporary.c_str());
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING a second save would fail. Write-through makes the call
    // return only after the move is on the disk. The message has no errno text because this
    // function reports through GetLastError.
    if (!MoveFileExA(temporary.c_str(), path_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = "cannot replace " + Quoted(path_);
        _unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A failed delete is ignored, and the target stays open for a later save.
void SaveTarget::Remove() const {
    if (!IsOpen()) {
        return;
    }
    _unlink(path_.c_str());
}

}  // namespace tq::cardfile
