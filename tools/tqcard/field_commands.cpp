/*
 * Describes the ports, scan, wait and backup commands to the argument parser and turns their
 * parsed arguments into runnable commands. Each entry works in three stages: its setup binds
 * options to a state object, the Build that setup returns checks and copies that state, and the
 * closure given to Ready calls the matching Run function. A Build has to run after the parser has
 * filled the state, since it reads the values through the same handle. Bad arguments found in a
 * Build end as a UsageError, so no Run function is reached and neither port nor card is touched.
 */
#include "field_commands.h"

#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>

#include "command_table.h"
#include "port_name.h"
#include "ports.h"

namespace tq::tool {
namespace {

// Splits the list at commas and converts one part per turn; the order and any duplicates are kept.
// For "9600,19200" the first comma is at 4, so the part is "9600" and start becomes 5; the second
// search finds no comma, takes the rest and ends the loop. The result is all or nothing: one bad
// part gives nullopt, and `error` is written only then.
std::optional<std::vector<unsigned>> ParseBauds(const std::string& text, std::string& error) {
    std::vector<unsigned> bauds;
    std::size_t start = 0;
    // The comparison is <= so that an empty last part is still looked at: "9600," leaves start at
    // 5, equal to the size, and the empty part is refused. With < the trailing comma would pass
    // unnoticed, and an empty text would give an empty list.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string part =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        const unsigned long value = std::strtoul(part.c_str(), &end, 10);
        // strtoul stops at the first character it cannot use, so "96x" leaves *end at 'x' and is
        // refused. A number too large for unsigned long comes back as ULONG_MAX and fails the
        // upper bound, which also makes the later cast to unsigned lossless.
        if (part.empty() || *end != '\0' || value < 50 || value > 4000000) {
            error =
                "--bauds takes rates from 50 to 4000000, separated by commas (got '" + text + "')";
            return std::nullopt;
        }
        bauds.push_back(static_cast<unsigned>(value));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return bauds;
}

struct ScanInputs {
    std::vector<std::string> ports;
    // Kept as text in the form the user types, so that the default goes through ParseBauds like a
    // given list and can be shown in the help by capture_default_str.
    std::string bauds = "9600,19200,38400,57600,115200";
    bool allStations = false;
};

struct WaitInputs {
    bool removed = false;
    // A negative value means that the option was not given. The range check on --timeout starts at
    // 0, so a user cannot enter this marker.
    double timeout = -1;
};

}  // namespace

std::vector<CommandEntry> FieldCommandEntries() {
    return {
        {
            .name = "ports",
            .summary =
                "List the serial ports: names, USB data, COM number, access and who holds them",
            .section = HelpSection::Field,
            .help = {{"ports [DEVICE...]",
                      "the serial ports: names, USB data, COM number, access, holders"}},
            .setup = [](CLI::App& command) -> Build {
                auto devices = CommandState<std::vector<std::string>>();
                command.add_option("DEVICE", *devices, "devices to report on besides those found");
                return [devices](const ParseContext&) {
                    // The list is copied into the closure here, so the command runs on the values
                    // of this parse and not on the parser's state.
                    return Ready("ports", [given = *devices](Session&, Output& o) {
                        return RunPorts(o, given);
                    });
                };
            },
        },
        {
            .name = "scan",
            .summary = "Look for the reader: writes probe frames (no beeps) to each port at each "
                       "baud rate",
            .section = HelpSection::Field,
            .help = {{"scan [PORT...] [--bauds LIST] [--all-stations]",
                      "probe each port at each rate (no beeps) and report the reader"}},
            .reader = ReaderUse::Itself,  // the tool's own link on each port
            .image = ImageUse::None,
            .setup = [](CLI::App& command) -> Build {
                auto in = CommandState<ScanInputs>();
                command.add_option("PORT", in->ports,
                                   "ports to try (N, COM<N> or a device path); default: all");
                command.add_option("--bauds", in->bauds, "rates to try, comma-separated")
                    ->capture_default_str();
                command.add_flag("--all-stations", in->allStations,
                                 "also probe station bytes 0 and 2-255 (the library speaks to "
                                 "station 1; about 1 s more per rate at 9600 baud)");
                return [in](const ParseContext&) {
                    std::string error;
                    ScanArgs a;
                    a.ports = in->ports;
                    a.allStations = in->allStations;
                    const auto bauds = ParseBauds(in->bauds, error);
                    if (!bauds) {
                        return UsageError(error);
                    }
                    a.bauds = *bauds;
                    // ResolvePort is called only for its verdict; its result is dropped and
                    // RunScan gets the ports as typed. One bad name refuses the whole scan before
                    // a probe is written to any port. An empty list passes and means every port
                    // found.
                    for (const std::string& port : a.ports) {
                        if (!ResolvePort(port, error)) {
                            return UsageError(error);
                        }
                    }
                    return Ready("scan", [a](Session& s, Output& o) { return RunScan(s, o, a); });
                };
            },
        },
        {
            .name = "wait",
            .summary = "Wait until a card is placed on the reader (prints its card number)",
            .section = HelpSection::Field,
            .help = {{"wait [--removed] [--timeout S]",
                      "until a card is placed (its card number) or taken off; 3: timeout"}},
            .reader = ReaderUse::Library,
            .image = ImageUse::None,
            .setup = [](CLI::App& command) -> Build {
                auto in = CommandState<WaitInputs>();
                command.add_flag("--removed", in->removed,
                                 "wait until the card is taken off instead");
                // The empty description keeps the validator's own range text out of the help,
                // where the option's text already gives the limits. Both ends are allowed.
                command
                    .add_option("--timeout", in->timeout,
                                "give up after S seconds, from 0 to 86400 (exit 3)")
                    ->check(CLI::Range(0.0, 86400.0).description(""))
                    ->type_name("S");
                return [in](const ParseContext&) {
                    WaitArgs a;
                    a.removed = in->removed;
                    // Zero counts as a given timeout and is passed on; only the unset -1 leaves
                    // a.timeout empty, which means waiting for good.
                    if (in->timeout >= 0) {
                        a.timeout = in->timeout;
                    }
                    return Ready("wait", [a](Session& s, Output& o) { return RunWait(s, o, a); });
                };
            },
        },
        {
            .name = "backup",
            .summary = "Save the raw 1024 bytes of the card on the reader into a new card file",
            .section = HelpSection::Field,
            .help = {{"backup FILE", "save the raw card on the reader into a new card file"}},
            .reader = ReaderUse::Itself,  // the tool's own link
            .setup = [](CLI::App& command) -> Build {
                auto path = CommandState<std::string>();
                command.add_option("FILE", *path, "card file to create (never overwritten)")
                    ->required();
                return [path](const ParseContext&) {
                    std::error_code ec;
                    // symlink_status looks at the link itself, so a link whose target is gone
                    // still counts as existing and is refused. Anything other than a definite
                    // not_found is refused too, including a status that could not be read. The
                    // error_code overload reports such failures without throwing.
                    if (std::filesystem::symlink_status(*path, ec).type() !=
                        std::filesystem::file_type::not_found) {
                        return UsageError(
                            *path + " exists: a backup never replaces a file (choose a new name)");
                    }
                    // Checked before the card is read, not after.
                    std::filesystem::path folder = std::filesystem::path(*path).parent_path();
                    // A bare name such as "card.bin" has an empty parent path, which is_directory
                    // would not accept as a folder; "." stands for the current one.
                    if (folder.empty()) {
                        folder = ".";
                    }
                    if (!std::filesystem::is_directory(folder, ec)) {
                        return UsageError("cannot create " + *path + ": " + folder.string() +
                                          " is not a folder that exists");
                    }
                    return Ready("backup",
                                 [p = *path](Session& s, Output& o) { return RunBackup(s, o, p); });
                };
            },
        },
    };
}

}  // namespace tq::tool
