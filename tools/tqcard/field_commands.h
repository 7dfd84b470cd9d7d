#pragma once
// The commands for a reader in the field: finding its port (ports, scan),
// waiting for a card (wait) and saving a card before changing it (backup).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "link_access.h"

namespace tq::tool {

// Exit code of `wait` when the time ran out.
inline constexpr int kExitTimeout = 3;

struct ScanArgs {
    std::vector<std::string> ports;  // as given; empty: every port found
    std::vector<unsigned> bauds;
    bool allStations = false;
};
int RunScan(Session& session, Output& out, const ScanArgs& args);

struct WaitArgs {
    bool removed = false;           // wait for the card to be taken off
    std::optional<double> timeout;  // seconds; none: wait for good
};
int RunWait(Session& session, Output& out, const WaitArgs& args);

// Refused when `path` exists.
int RunBackup(Session& session, Output& out, const std::string& path);

// Why the library refuses the card on the reader, from its bytes: reads it
// through the tool's own link (the session's context ends; the next command
// opens it again). Empty when the bytes do not tell.
std::string RefusalFromTheBytes(Session& session);

// The tool's own link (card issuing, backup, scan), with the trace of
// TQCARD_TRACE: see link_access.h.
using link::CloseOwnLink;
using link::OpenOwnLink;

}  // namespace tq::tool
