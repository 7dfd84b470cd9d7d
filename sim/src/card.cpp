#include "tqsim/card.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tq::sim {
namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

CardBytes BlankCard(std::uint32_t serial) {
    CardBytes card{};
    for (int i = 0; i < 4; ++i) {
        card[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(serial >> (8 * i));
    }
    card[4] = static_cast<std::uint8_t>(card[0] ^ card[1] ^ card[2] ^ card[3]);  // check byte
    card[5] = 0x08;  // select acknowledge of a 1K card
    card[6] = 0x04;  // answer to request, two bytes
    card[7] = 0x00;
    for (std::size_t block = 3; block < kBlockCount; block += 4) {
        std::uint8_t* t = card.data() + BlockOffset(block);
        std::memset(t, 0xFF, kBlockSize);
        t[6] = 0xFF;
        t[7] = 0x07;
        t[8] = 0x80;
        t[9] = 0x69;
    }
    return card;
}

bool LoadCardFile(const std::string& path, CardBytes* card, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetError(error, ErrnoText("cannot open card file", path));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        SetError(error, "card file " + path + " is not a regular file");
        return false;
    }
    if (st.st_size != static_cast<off_t>(kCardSize)) {
        close(fd);
        SetError(error, "card file " + path + " holds " + std::to_string(st.st_size) +
                            " bytes; a card dump is exactly 1024 bytes (64 blocks of 16)");
        return false;
    }
    CardBytes bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            SetError(error, n < 0 ? ErrnoText("cannot read card file", path)
                                  : "card file " + path + " got shorter while being read");
            close(fd);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    *card = bytes;
    return true;
}

bool SaveCardFile(const std::string& path, const CardBytes& card, std::string* error) {
    // Replace the file a symlink points to, not the symlink itself.
    std::string target = path;
    mode_t mode = 0644;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            SetError(error, "cannot save card to " + path + ": not a regular file");
            return false;
        }
        mode = st.st_mode & 07777;
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) != nullptr) {
            target = resolved;
        }
    }
    std::vector<char> temp(target.begin(), target.end());
    static const char kSuffix[] = ".tmp-XXXXXX";
    temp.insert(temp.end(), kSuffix, kSuffix + sizeof kSuffix);  // with its terminator
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        SetError(error, ErrnoText("cannot create a temporary file for", target));
        return false;
    }
    const bool written =
        WriteAll(fd, card.data(), card.size()) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    const int savedErrno = errno;
    if (close(fd) != 0 || !written) {
        errno = written ? errno : savedErrno;
        SetError(error, ErrnoText("cannot write card file", target));
        unlink(temp.data());
        return false;
    }
    if (rename(temp.data(), target.c_str()) != 0) {
        SetError(error, ErrnoText("cannot replace card file", target));
        unlink(temp.data());
        return false;
    }
    return true;
}

}  // namespace tq::sim
