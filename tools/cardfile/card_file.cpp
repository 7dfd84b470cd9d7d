// Loading and saving card files: the part every system shares. Opening,
// creating and replacing files is the platform's (os/card_file_*.cpp).

#include "card_file.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "os/card_file_os.h"

namespace tq::cardfile {

namespace detail {

std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

// errno is overwritten by later calls, so this has to be called before any cleanup that may set
// it.
std::string ErrnoText() {
    return std::strerror(errno);
}

// A write may take only part of the bytes, so the loop goes on from where the last one stopped,
// and one interrupted by a signal is repeated. On failure errno is left for the caller and part of
// the data may already be written. Empty input succeeds without a write.
bool WriteAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const long n = os::WriteSome(fd, data, left);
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

// "cards/a.bin" gives "cards" and "a.bin", "a.bin" gives "." and "a.bin", and "/a.bin" keeps "/"
// as its directory. A path such as "cards/" has no final name and returns false, though both
// outputs are set even then.
bool SplitPath(const std::string& path, const char* separators, std::string& directory,
               std::string& name) {
    const std::size_t slash = path.find_last_of(separators);
    // Built rather than assigned from a literal: GCC 12 at -O3 warns of an
    // overlapping copy in the assignment that is not there (-Wrestrict).
    if (slash == std::string::npos) {
        directory = std::string(1, '.');
        name = path;
    } else {
        directory = slash == 0 ? std::string(1, '/') : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    return !name.empty() && name != "." && name != "..";
}

}  // namespace detail

namespace {

using detail::ErrnoText;
using detail::Quoted;

// Reads at most `limit` bytes; false with errno on a read error.
bool ReadUpTo(int fd, std::size_t limit, std::string& bytes) {
    bytes.assign(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const long n = os::ReadSome(fd, bytes.data() + got, limit - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        // Zero bytes mean the end of the file; the buffer, made at full size beforehand, is then
        // cut to what was read.
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return true;
}

}  // namespace

bool Load(const std::string& path, std::optional<Format> format, CardBytes& card,
          std::string& error) {
    const Format form = ChooseFormat(path, format);
    const int fd = os::OpenForReading(path);
    if (fd < 0) {
        error = "cannot open card file " + Quoted(path) + ": " + ErrnoText();
        return false;
    }
    long long size = 0;
    // Asked of the open descriptor and not of the path, so the file checked is the one that is
    // read.
    if (!os::IsRegular(fd, size)) {
        os::CloseFile(fd);
        error = "card file " + Quoted(path) + " is not a regular file";
        return false;
    }
    std::string bytes;
    // One byte more than the largest valid file is requested: getting it proves the file too long
    // without reading the rest.
    const bool read = ReadUpTo(fd, MaxFileBytes(form) + 1, bytes);
    // Kept before the file is closed, because closing may change errno.
    const std::string readError = read ? std::string() : ErrnoText();
    os::CloseFile(fd);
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

bool SaveTarget::Save(const CardBytes& card, Format format, std::string& error,
                      std::string* notice) const {
    return Replace(Encode(card, format), kPrivateMode, error, notice);
}

bool Save(const std::string& path, const CardBytes& card, std::optional<Format> format,
          std::string& error, std::string* notice) {
    SaveTarget target;
    // If opening fails, nothing is saved and its reason stays in the error text.
    return target.Open(path, error) && target.Save(card, ChooseFormat(path, format), error, notice);
}

NewFile::~NewFile() {
    Discard();
}

// A file created earlier and not yet written is removed first. The path is stored only on success,
// so a failed attempt never leads to the removal of a file that belongs to someone else.
bool NewFile::Create(const std::string& path, std::string& error, bool* exists) {
    Discard();
    fd_ = os::CreatePrivate(path);
    if (exists != nullptr) {
        *exists = fd_ < 0 && errno == EEXIST;
    }
    if (fd_ < 0) {
        error = "cannot create " + path + ": " + detail::ErrnoText();
        return false;
    }
    path_ = path;
    return true;
}

bool NewFile::Write(std::string_view bytes, std::string& error) {
    if (fd_ < 0) {
        error = "no file to write";
        return false;
    }
    const bool written = detail::WriteAll(fd_, bytes) && os::FlushToDisk(fd_);
    // Closing runs even after a failed write and counts as part of the result. The descriptor is
    // given up first, so the destructor neither closes it again nor removes a finished file, and a
    // second Write is refused.
    const bool closed = os::CloseFile(std::exchange(fd_, -1)) == 0;
    if (!written || !closed) {
        const std::string why = detail::ErrnoText();
        // Discard would do nothing here, since the descriptor is already gone, so the incomplete
        // file is removed directly.
        std::remove(path_.c_str());
        error = "writing " + path_ + " failed: " + why;
        return false;
    }
    return true;
}

void NewFile::Discard() {
    // An open descriptor is the mark of a file created but not written; without one there is
    // nothing to undo, so repeated calls do no harm.
    if (fd_ < 0) {
        return;
    }
    os::CloseFile(fd_);
    fd_ = -1;
    std::remove(path_.c_str());
}

}  // namespace tq::cardfile
