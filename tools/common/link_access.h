#pragma once
// The tools' own link: a second link state in the process, named so. The
// tools reach the library's exports through the shared library, whose link
// state (current port, bound reader, trace) is its own and hidden; the raw
// transfers no export offers (issuing, whole-card reads, the data-area wipe,
// port probes) run on tq_core's link layer linked into the tool, a separate
// copy of that state. The two never hold a port at once: the own link does
// not open while the library holds a context, and RunOnOwnLink closes the
// library's context before it opens the own link. Everything the tools do to
// the own link's module-wide state happens in link_access.cpp, so that no
// tool writes those globals itself.

#include <cstdint>
#include <functional>

#include "link/reader.h"
#include "status.h"

namespace tq::tool::link {

using tq::ReaderResult;

struct OwnLinkOptions {
    // Append the wire trace named by TQCARD_TRACE, as a library session does.
    bool trace = true;
};

// Whether the library holds a context (TQOpen without TQClose since).
bool LibraryHoldsContext();

// Closes the library's context (TQClose), opens the own link as
// `connection` says, runs `work` on it and closes it again. False, without
// running `work`, when the port cannot be opened. The library's context is
// left closed: the caller opens a fresh one when it wants one. The whole
// connection is passed on, so that what a caller was given for the reader
// reaches the own link as it reaches the library's.
bool RunOnOwnLink(const ConnectionOptions& connection, OwnLinkOptions options,
                  const std::function<void()>& work);

// Opens COM `connection.port` (1-based) at its baud rate as the own link's
// current port and binds the reader object unless a reader is bound already.
// False when the port cannot be opened (nothing stays open then), and while
// the library holds a context. RunOnOwnLink is the usual way in.
bool OpenOwnLink(const ConnectionOptions& connection, OwnLinkOptions options = {});
// Closes the port opened for `connection` and the trace opened with it.
void CloseOwnLink(const ConnectionOptions& connection, OwnLinkOptions options = {});

// The probe (no beep) to station 1 on the open link.
ReaderResult ProbeStationOne();
// The station byte of the last answer, e.g. after WrongStation.
std::uint8_t LastAnswerStation();

// Raw bytes on the open link, for probes the reader object has no command
// for (several stations in one write).
std::uint32_t WriteRaw(const std::uint8_t* data, std::uint16_t length);
std::uint32_t ReadRaw(std::uint8_t* buffer, std::uint16_t length);
std::uint32_t BytesWaiting();
void Pause(std::uint32_t milliseconds);

}  // namespace tq::tool::link
