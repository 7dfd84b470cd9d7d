// tqdeploygen: writes a fresh deployment header for a site.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "deploygen.h"
#include "tqcardreader_version.h"

namespace {

const char kUsage[] =
    "Usage: tqdeploygen [--force] OUTPUT\n"
    "\n"
    "Writes a new deployment header to OUTPUT: sector key A, default password, key texts,\n"
    "checksum table, seed table, initial-vector text and table and the default SCOP key,\n"
    "all drawn from the system's secure random source. Build the library with it through\n"
    "  cmake -DTQ_DEPLOYMENT_HEADER=/absolute/path/OUTPUT ...\n"
    "\n"
    "Cards written by such a build are readable only by builds that use the same header:\n"
    "keep it secret and keep a copy. An existing OUTPUT is never replaced unless --force is\n"
    "given. The file is created readable by its owner only.\n"
    "\n"
    "  --force   replace OUTPUT if it exists\n"
    "  --help    show this text\n"
    "  --version show the version\n";

// Draws from getrandom and turns to /dev/urandom where the kernel lacks that call.
class SystemRandom : public tq::deploygen::ByteSource {
  public:
    bool Fill(std::uint8_t* out, std::size_t count) override {
        while (count > 0) {
            const ssize_t got = getrandom(out, count, 0);
            if (got < 0) {
                // A signal that interrupts the call is no failure; the same request is made again.
                if (errno == EINTR) {
                    continue;
                }
                // The device supplies only what is still missing, as out and count have already
                // moved past the bytes received.
                if (errno == ENOSYS) {
                    return FillFromDevice(out, count);
                }
                return false;
            }
            // getrandom may deliver fewer bytes than asked for, so the loop goes on behind them.
            out += got;
            count -= static_cast<std::size_t>(got);
        }
        return true;
    }

  private:
    static bool FillFromDevice(std::uint8_t* out, std::size_t count) {
        const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        bool ok = true;
        while (ok && count > 0) {
            const ssize_t got = read(fd, out, count);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // End of file (0) counts as a failure too; otherwise the loop would never end.
            ok = got > 0;
            if (ok) {
                out += got;
                count -= static_cast<std::size_t>(got);
            }
        }
        close(fd);
        return ok;
    }
};

// write may take only part of the text, so the loop continues from where it stopped. The
// descriptor stays open for the caller to sync and close.
bool WriteAll(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

// Exit status 2 means a wrong command line, 1 a failure while running, and 0 success or an
// answered --help or --version.
int main(int argc, char** argv) {
    bool force = false;
    const char* output = nullptr;
    for (int i = 1; i < argc; ++i) {
        // Arguments are handled from left to right: help is shown at once and whatever follows is
        // not looked at, but a wrong argument before it has already ended the run with status 2.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("tqdeploygen " TQCARDREADER_VERSION_STRING);
            return 0;
        }
        if (std::strcmp(argv[i], "--force") == 0) {
            force = true;
        } else if (argv[i][0] == '-' || output != nullptr) {
            // Reached by an unknown option and by a second file name. An output whose name begins
            // with '-' has to be given as ./-name.
            std::fprintf(stderr, "tqdeploygen: unexpected argument '%s'\n\n%s", argv[i], kUsage);
            return 2;
        } else {
            output = argv[i];
        }
    }
    if (output == nullptr) {
        std::fprintf(stderr, "tqdeploygen: no output file given\n\n%s", kUsage);
        return 2;
    }

    SystemRandom random;
    tq::deploygen::Deployment deployment;
    // Drawn before any file is created, so a failing random source leaves nothing to remove.
    if (!tq::deploygen::Generate(random, &deployment)) {
        std::fprintf(stderr, "tqdeploygen: the system's random source failed: %s\n",
                     std::strerror(errno));
        return 1;
    }
    const std::string header = tq::deploygen::FormatHeader(deployment);
    std::memset(&deployment, 0, sizeof deployment);

    // Write a private temporary file beside the target and move it into place only when it is
    // complete, so that a failed run never leaves a truncated header or loses the old one.
    std::string temporary = std::string(output) + ".XXXXXX";
    // mkstemp writes the chosen name into the string itself, so temporary cannot be const. Staying
    // in the target's directory keeps both names on one file system, which rename and link need.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        std::fprintf(stderr, "tqdeploygen: cannot create a file beside %s: %s\n", output,
                     std::strerror(errno));
        return 1;
    }
    // The data is forced to disk before the file gets its final name, so that the name does not
    // come to stand for contents not yet stored.
    bool ok = WriteAll(fd, header) && fsync(fd) == 0;
    // close stands on the left of && so that it runs even when writing has failed, and its own
    // failure counts as well.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "tqdeploygen: writing %s failed: %s\n", temporary.c_str(),
                     std::strerror(errno));
        unlink(temporary.c_str());
        return 1;
    }
    // link() refuses an existing target, so without --force nothing is ever replaced.
    if (force ? rename(temporary.c_str(), output) != 0 : link(temporary.c_str(), output) != 0) {
        // Saved first, because unlink may overwrite errno before the message is chosen.
        const int error = errno;
        unlink(temporary.c_str());
        if (error == EEXIST) {
            std::fprintf(stderr,
                         "tqdeploygen: %s exists; it may hold a deployment in use, so it is left "
                         "alone (use --force to replace it)\n",
                         output);
        } else {
            std::fprintf(stderr, "tqdeploygen: cannot create %s: %s\n", output,
                         std::strerror(error));
        }
        return 1;
    }
    // link leaves the file with two names and the temporary one has to go; after rename it no
    // longer exists.
    if (!force) {
        unlink(temporary.c_str());
    }
    std::printf("tqdeploygen: wrote %s\n", output);
    return 0;
}
