#pragma once
// The commands for a reader in the field: finding its port (ports, scan),
// waiting for a card (wait) and saving a card before changing it (backup).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace tq::tool {

// Exit code of `wait` when the time ran out.
inline constexpr int kExitTimeout = 3;

bool IsFieldCommand(const std::string& word);

// The commands' options, filled in by the parse.
struct FieldCommands;
// Adds ports, scan, wait and backup to the tool's command line.
std::shared_ptr<FieldCommands> AddFieldCommands(CLI::App& app);
// After the parse: the checked command when one of these was given.
std::optional<ParseResult> FieldCommandParsed(const FieldCommands& field,
                                              const GlobalOptions& options);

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

// The tool's own link (card issuing, backup, scan): opens COM `port` at
// `baud` with the library's link code, with the trace of TQCARD_TRACE.
bool OpenOwnLink(unsigned port, unsigned baud);
void CloseOwnLink(unsigned port);

}  // namespace tq::tool
