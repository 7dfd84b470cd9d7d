#pragma once
// The one door from the host tools to the library's serial link. Card
// issuing, backup, scan and the bridge's own exchanges need the port while
// the library's context is closed; everything they do to the link's
// module-wide state (the current port, the bound reader, the trace) happens
// in link_access.cpp, so that no tool writes those globals itself.

#include <cstdint>

#include "link/reader.h"

namespace tq::tool::link {

using tq::ReaderResult;

struct OwnLinkOptions {
    // Append the wire trace named by TQCARD_TRACE, as a library session does.
    bool trace = true;
};

// Opens COM `port` (1-based) at `baud` as the link's current port and binds
// the library's reader object unless a reader is bound already. False when
// the port cannot be opened (nothing stays open then).
bool OpenOwnLink(unsigned port, unsigned baud, OwnLinkOptions options = {});
// Closes COM `port` and the trace opened with it.
void CloseOwnLink(unsigned port, OwnLinkOptions options = {});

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
