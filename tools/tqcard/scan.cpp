// tqcard scan: where does a reader module answer? Each port is opened with
// the tool's own link and probed at each rate (the probe makes no beep);
// a port someone else holds is left alone.

#include <cstring>

#include "field_commands.h"
#include "link_access.h"
#include "port_check.h"
#include "port_name.h"
#include "ports.h"
#include "terminal.h"

namespace tq::tool {
namespace {

constexpr std::uint8_t kProbe = tq::command::Probe;

struct Candidate {
    std::string label;  // as the user knows it
    std::string device;
    unsigned com = 0;
};

// The rate the library and the tool use when --baud is not given.
constexpr unsigned kDefaultBaud = 115200;

struct Found {
    unsigned baud = 0;
    std::vector<unsigned> stations;
    bool alsoDefault = false;  // found at a lower rate, and answers at the default too
};

// Probe frames for every station but 1, back to back; a module answers
// only the frame with its own station byte.
std::vector<unsigned> SweepStations(unsigned baud) {
    std::uint8_t frames[255 * 4];
    std::size_t length = 0;
    for (unsigned station = 0; station < 256; ++station) {
        if (station == 1) {
            continue;
        }
        frames[length++] = kFrameStart;
        frames[length++] = static_cast<std::uint8_t>(station);
        frames[length++] = kProbe;
        frames[length++] = kProbe;  // XOR of the command alone
    }
    std::vector<unsigned> stations;
    if (link::WriteRaw(frames, static_cast<std::uint16_t>(length)) != length) {
        return stations;
    }
    // The frames take their wire time to leave; an answer follows its frame.
    const std::uint32_t wireMs = static_cast<std::uint32_t>(length * 10 * 1000 / baud);
    std::uint8_t in[512] = {};
    std::uint32_t got = 0;
    for (std::uint32_t waited = 0; waited < wireMs + 150 && got < sizeof in; waited += 10) {
        if (link::BytesWaiting() > 0) {
            got += link::ReadRaw(in + got, static_cast<std::uint16_t>(sizeof in - got));
        } else {
            link::Pause(10);
        }
    }
    for (std::uint32_t i = 0; i + 5 <= got; ++i) {
        if (in[i] == kFrameStart && in[i + 2] == kProbe &&
            (in[i + 2] ^ in[i + 3] ^ in[i + 4]) == 0) {
            stations.push_back(in[i + 1]);
            i += 4;
        }
    }
    return stations;
}

std::optional<Found> ProbePort(const Candidate& c, const ScanArgs& args, std::string& failure) {
    for (unsigned baud : args.bauds) {
        ProgressLine progress("probing " + c.label + " at " + std::to_string(baud) + " baud");
        Found found;
        found.baud = baud;
        ReaderResult probe = 0;
        if (!link::RunOnOwnLink(PortAt(c.com, baud), {}, [&] {
                probe = link::ProbeStationOne();
                if (probe == reader_result::Success) {
                    found.stations.push_back(1);
                } else if (probe == reader_result::WrongStation) {
                    found.stations.push_back(link::LastAnswerStation());
                } else if (args.allStations) {
                    found.stations = SweepStations(baud);
                }
            })) {
            const PortCheck check = CheckPort(c.device);
            failure = check.state == PortState::Available ? "could not be set up as a serial port"
                                                          : DescribeCheck(check);
            return std::nullopt;
        }
        if (!found.stations.empty() && baud != kDefaultBaud && probe == reader_result::Success) {
            // A module (or a simulator) that answers at any rate answers at
            // the first one tried: see whether the default serves as well.
            link::RunOnOwnLink(PortAt(c.com, kDefaultBaud), {}, [&] {
                found.alsoDefault = link::ProbeStationOne() == reader_result::Success;
            });
        }
        if (!found.stations.empty()) {
            return found;
        }
    }
    std::string rates;
    for (unsigned baud : args.bauds) {
        rates += (rates.empty() ? "" : ", ") + std::to_string(baud);
    }
    failure = "no reader answered at " + rates + " baud" +
              (args.allStations ? "" : " (station 1; --all-stations tries the others)");
    return std::nullopt;
}

}  // namespace

int RunScan(Session& session, Output& out, const ScanArgs& args) {
    session.Close();  // the library must not hold a port the scan tries
    std::vector<Candidate> candidates;
    std::vector<nlohmann::json> results;
    int found = 0;
    auto report = [&](const Candidate& c, const std::string& text, nlohmann::json doc) {
        doc["port"] = c.label;
        doc["device"] = c.device;
        doc["com"] = c.com;
        results.push_back(doc);
        out.Line(c.label + ": " + text);
    };
    if (args.ports.empty()) {
        for (const PortEntry& e : ListPorts({})) {
            Candidate c{e.device, e.device, e.com.value_or(0)};
            if (e.check.state != PortState::Available) {
                report(c, "skipped: " + DescribeCheck(e.check),
                       {{"skipped", true}, {"found", false}, {"reason", DescribeCheck(e.check)}});
                continue;
            }
            candidates.push_back(c);
        }
    } else {
        for (const std::string& text : args.ports) {
            std::string error;
            if (const std::optional<PortChoice> choice = ResolvePort(text, error)) {
                candidates.push_back(
                    {text, choice->device.empty() ? DeviceForPort(choice->number) : choice->device,
                     choice->number});
            }
        }
    }
    for (Candidate& c : candidates) {
        std::string error;
        if (c.com == 0) {
            // A device without a COM number gets a TQCARD_COM<N> of its own;
            // none is left only when all 256 are set.
            const std::optional<PortChoice> choice = ResolvePort(c.device, error);
            c.com = choice ? choice->number : 0;
        }
    }
    std::string rates;
    for (unsigned baud : args.bauds) {
        rates += (rates.empty() ? "" : ", ") + std::to_string(baud);
    }
    // Said before anything is sent: the scan writes to ports that may hold
    // something other than a reader.
    PrintLine(stderr, "tqcard scan: writing probe frames (command E0, no beep) to " +
                          std::to_string(candidates.size()) + " port(s) at " + rates + " baud" +
                          (args.allStations ? ", every station byte" : ", station 1"));
    for (const Candidate& c : candidates) {
        if (c.com == 0) {
            report(c, "skipped: every TQCARD_COM<N> is taken",
                   {{"skipped", true}, {"found", false}});
            continue;
        }
        const PortCheck check = CheckPort(c.device);
        if (check.state != PortState::Available) {
            report(c, "skipped: " + DescribeCheck(check),
                   {{"skipped", true}, {"found", false}, {"reason", DescribeCheck(check)}});
            continue;
        }
        std::string failure;
        const std::optional<Found> hit = ProbePort(c, args, failure);
        if (!hit) {
            report(c, failure, {{"skipped", false}, {"found", false}, {"reason", failure}});
            continue;
        }
        ++found;
        std::string text;
        for (unsigned station : hit->stations) {
            text += (text.empty() ? "" : ", ") + std::to_string(station);
        }
        const bool usable = hit->stations.size() == 1 && hit->stations[0] == 1;
        text = "reader found at " + std::to_string(hit->baud) + " baud, station " + text;
        unsigned recommended = hit->baud;
        if (!usable) {
            text += " (the library speaks to station 1 only: set the module to station 1)";
        } else if (hit->baud == kDefaultBaud || hit->alsoDefault) {
            recommended = kDefaultBaud;
            text += " (use --port " + c.label + "; " +
                    (hit->baud == kDefaultBaud
                         ? std::string("115200 baud is the default")
                         : "it answers at the default 115200 baud too, so no --baud is needed") +
                    ")";
        } else {
            text += " (use --port " + c.label + " --baud " + std::to_string(hit->baud) +
                    ": the first rate of " + rates + " that answered; not the default 115200)";
        }
        report(
            c, text,
            {{"skipped", false},
             {"found", true},
             {"baud", hit->baud},
             {"stations", hit->stations},
             {"usable", usable},
             {"answers_at_default", hit->baud == kDefaultBaud || hit->alsoDefault},
             {"recommended_baud", usable ? nlohmann::json(recommended) : nlohmann::json(nullptr)}});
    }
    if (out.Json()) {
        out.Doc()["ports"] = results;
        out.Doc()["found"] = found;
    }
    if (found == 0) {
        return out.Fail("no reader found");
    }
    return out.Finish(kExitOk);
}

}  // namespace tq::tool
