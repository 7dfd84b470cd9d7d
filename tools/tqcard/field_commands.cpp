#include "field_commands.h"

#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>

#include "link/reader.h"
#include "link/serial_port.h"
#include "link/trace.h"
#include "port_name.h"
#include "ports.h"

namespace tq::tool {
namespace {

const char* const kFieldCommands[] = {"ports", "scan", "wait", "backup"};

ParseResult Usage(const std::string& text) {
    ParseResult result;
    result.outcome = ParseOutcome::Done;
    result.exitCode = kExitUsage;
    result.text = text;
    return result;
}

std::optional<std::vector<unsigned>> ParseBauds(const std::string& text, std::string& error) {
    std::vector<unsigned> bauds;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string part =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        const unsigned long value = std::strtoul(part.c_str(), &end, 10);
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

}  // namespace

bool IsFieldCommand(const std::string& word) {
    for (const char* name : kFieldCommands) {
        if (word == name) {
            return true;
        }
    }
    return false;
}

bool OpenOwnLink(unsigned port, unsigned baud) {
    tq::trace::Open(static_cast<std::uint16_t>(port), baud);
    tq::CurrentPort = static_cast<std::uint16_t>(port - 1);
    if (!tq::OpenPort(baud)) {
        tq::trace::Close();
        return false;
    }
    tq::BoundReader = &tq::ReaderObject;
    return true;
}

void CloseOwnLink(unsigned port) {
    tq::ClosePort(static_cast<std::uint16_t>(port));
    tq::trace::Close();
}

struct FieldCommands {
    CLI::App* ports = nullptr;
    CLI::App* scan = nullptr;
    CLI::App* wait = nullptr;
    CLI::App* backup = nullptr;
    std::vector<std::string> portNames;
    std::string bauds = "9600,19200,38400,57600,115200";
    bool allStations = false;
    bool removed = false;
    double timeout = -1;
    std::string path;
};

std::shared_ptr<FieldCommands> AddFieldCommands(CLI::App& app) {
    auto in = std::make_shared<FieldCommands>();
    in->ports = app.add_subcommand(
        "ports", "List the serial ports: names, USB data, COM number, access and who holds them");
    in->ports->add_option("DEVICE", in->portNames, "devices to report on besides those found");
    in->scan = app.add_subcommand(
        "scan",
        "Look for the reader: writes probe frames (no beeps) to each port at each baud rate");
    in->scan->add_option("PORT", in->portNames,
                         "ports to try (N, COM<N> or a device path); default: all");
    in->scan->add_option("--bauds", in->bauds, "rates to try, comma-separated")
        ->capture_default_str();
    in->scan->add_flag("--all-stations", in->allStations,
                       "also probe station bytes 0 and 2-255 (the library speaks to station 1; "
                       "about 1 s more per rate at 9600 baud)");
    in->wait = app.add_subcommand(
        "wait", "Wait until a card is placed on the reader (prints its card number)");
    in->wait->add_flag("--removed", in->removed, "wait until the card is taken off instead");
    in->wait->add_option("--timeout", in->timeout, "give up after S seconds (exit 3)")
        ->check(CLI::Range(0.0, 86400.0));
    in->backup = app.add_subcommand(
        "backup", "Save the raw 1024 bytes of the card on the reader into a new card file");
    in->backup->add_option("FILE", in->path, "card file to create (never overwritten)")->required();
    return in;
}

std::optional<ParseResult> FieldCommandParsed(const FieldCommands& in,
                                              const GlobalOptions& options) {
    ParseResult result;
    result.outcome = ParseOutcome::Run;
    result.command.options = options;
    auto ready = [&](std::string name, std::function<int(Session&, Output&)> run) {
        result.command.name = std::move(name);
        result.command.run = std::move(run);
        return result;
    };
    if (in.ports->parsed()) {
        return ready("ports",
                     [given = in.portNames](Session&, Output& o) { return RunPorts(o, given); });
    }
    if (in.scan->parsed()) {
        std::string error;
        ScanArgs a;
        a.ports = in.portNames;
        a.allStations = in.allStations;
        const auto bauds = ParseBauds(in.bauds, error);
        if (!bauds) {
            return Usage(error);
        }
        a.bauds = *bauds;
        for (const std::string& port : a.ports) {
            if (!ResolvePort(port, error)) {
                return Usage(error);
            }
        }
        return ready("scan", [a](Session& s, Output& o) { return RunScan(s, o, a); });
    }
    if (in.wait->parsed()) {
        WaitArgs a;
        a.removed = in.removed;
        if (in.timeout >= 0) {
            a.timeout = in.timeout;
        }
        return ready("wait", [a](Session& s, Output& o) { return RunWait(s, o, a); });
    }
    if (!in.backup->parsed()) {
        return std::nullopt;
    }
    const std::string path = in.path;
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
        return Usage(path + " exists: a backup never replaces a file (choose a new name)");
    }
    return ready("backup", [path](Session& s, Output& o) { return RunBackup(s, o, path); });
}

}  // namespace tq::tool
