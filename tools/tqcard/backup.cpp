// tqcard backup FILE: the raw card, through the tool's own whole-card read,
// into a new card file that tqsim --card, dump and info --dump take.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "card/card_image.h"
#include "card/layout.h"
#include "card_dump.h"
#include "card_file.h"
#include "field_commands.h"
#include "link/transfers.h"
#include "port_check.h"
#include "terminal.h"
#include "text_format.h"

namespace tq::tool {
namespace {

// Creates the file for its owner only (a card holds the password in its
// trailers) and never replaces one. Empty on success, else why not.
std::string CreateNewFile(const std::string& path, int& fd) {
#ifdef _WIN32
    fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        if (errno == EEXIST) {
            return path + " exists: a backup never replaces a file (choose a new name)";
        }
        return "cannot create " + path + ": " + std::strerror(errno);
    }
    return "";
}

// Writes the whole file created by CreateNewFile and closes it; removes it
// when that fails. Empty on success, else why not.
std::string WriteNewFile(const std::string& path, int fd, const std::uint8_t* bytes,
                         std::size_t size) {
#ifdef _WIN32
    const bool written = _write(fd, bytes, static_cast<unsigned>(size)) == static_cast<int>(size);
    const bool closed = _close(fd) == 0;
#else
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    const bool written = done == size && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
#endif
    if (!written || !closed) {
        const std::string why = std::strerror(errno);
        std::remove(path.c_str());
        return "writing " + path + " failed: " + why;
    }
    return "";
}

}  // namespace

int RunBackup(Session& session, Output& out, const std::string& path) {
    if (session.pendingEdits) {
        out.Note("the backup reads the card itself: edits not written are dropped");
    }
    // The file first: a name that cannot be created costs no card read.
    int fd = -1;
    if (const std::string error = CreateNewFile(path, fd); !error.empty()) {
        return out.Fail(error);
    }
    const auto fail = [&](const std::string& why) {
#ifdef _WIN32
        _close(fd);
#else
        close(fd);
#endif
        std::remove(path.c_str());
        return out.Fail(why);
    };
    // The library holds its port exclusively; the backup uses the tool's own link.
    session.Close();
    const ConnectionOptions& options = session.Options();
    std::uint8_t image[kCardImageBufferBytes] = {};
    ReaderResult result = 0;
    {
        ProgressLine progress("reading the card");
        if (!OpenOwnLink(options.port, options.baud)) {
            return fail(OpenFailure(options, {1, ""}));
        }
        const ReaderResult probe = link::ProbeStationOne();
        if (probe != reader_result::Success) {
            CloseOwnLink(options.port);
            return fail(OpenFailure(options, {2, ""}));
        }
        result = ReadWholeCard(image);
        CloseOwnLink(options.port);
    }
    out.Field("reader_result", result, "reader result");
    if (result != reader_result::Success) {
        return fail(
            "reading the card: no card on the reader, or it was not read whole "
            "(reader result " +
            std::to_string(result) + ")");
    }
    // The form follows the name: raw bytes, or the .eml / .json text forms.
    cardfile::CardBytes card{};
    std::memcpy(card.data(), image, card.size());
    const std::string bytes = cardfile::Encode(card, cardfile::FormatOfPath(path));
    if (const std::string error = WriteNewFile(
            path, fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        !error.empty()) {
        return out.Fail(error);
    }
    const std::uint32_t serial =
        static_cast<std::uint32_t>(image[0]) | static_cast<std::uint32_t>(image[1]) << 8 |
        static_cast<std::uint32_t>(image[2]) << 16 | static_cast<std::uint32_t>(image[3]) << 24;
    out.Field("file", path, "card file");
    out.Field("serial", serial, "serial", Format("%u (0x%08X)", serial, serial));
    out.Field("bytes", kCardBytes, "bytes");
    out.Line("card saved (key A as the reader returns it); see it with `tqcard dump " + path + "`");
    return out.Finish(kExitOk);
}

std::string RefusalFromTheBytes(Session& session) {
    session.Close();
    const ConnectionOptions& options = session.Options();
    std::uint8_t image[kCardImageBufferBytes] = {};
    {
        ProgressLine progress("reading the card's bytes to tell why");
        if (!OpenOwnLink(options.port, options.baud)) {
            return "";
        }
        const bool read = link::ProbeStationOne() == reader_result::Success &&
                          ReadWholeCard(image) == reader_result::Success;
        CloseOwnLink(options.port);
        if (!read) {
            return "";
        }
    }
    CardBytes card{};
    std::memcpy(card.data(), image, card.size());
    // A header never written leaves the transport key B (FF) in both halves.
    bool blank = true;
    for (const int block : {trailer::HeaderLow, trailer::HeaderHigh}) {
        for (int i = 0; i < 6; ++i) {
            blank = blank && card[kBlockBytes * block + kTrailerKeyB + i] == 0xFF;
        }
    }
    if (blank) {
        return "the card holds no issued header (a blank card): `issue --range LOW-HIGH` issues "
               "it for a serial range that holds its serial";
    }
    const DumpAnalysis analysis = AnalyseDump(card);
    if (analysis.readable) {
        return "";  // the bytes look right: the refusal lies elsewhere
    }
    return "from the card's bytes: " + analysis.readVerdict +
           " (`backup FILE` then `dump FILE` shows each block)";
}

}  // namespace tq::tool
