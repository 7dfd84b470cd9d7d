#pragma once
// tqsim's command line: what the options ask for, and the help text that
// describes them (the man page is made from it).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "card_file.h"
#include "tqsim/fault.h"
#include "tqsim/protocol.h"

namespace tq::sim {

struct Args {
    std::string cardFile;
    std::optional<cardfile::Format> format;
    bool noCard = false;
    bool readOnly = false;
    bool showKeyA = false;
    std::string linkPath;
    std::string readyFile;
    std::uint32_t baud = 115200;
    bool strictBaud = false;
    std::uint32_t turnaroundMs = 2;
    std::uint8_t station = 1;
    std::uint8_t notReady = kStatusNoCard;
    std::vector<Fault> faults;
    bool trace = false;
    bool cooked = false;
    bool traceSecrets = false;
    int control = -1;  // -1: when stdin is a terminal
    bool help = false;
    bool version = false;
    // Offline card creation.
    std::optional<std::uint32_t> newCardSerial;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
    std::string outFile;
    std::optional<std::uint32_t> typeCode;
    std::string data1Fields;
    bool force = false;
};

// Fills *args; on a usage error returns false with the reason in *error.
bool ParseArgs(int argc, char** argv, Args* args, std::string* error);

// What --help prints.
const char* HelpText();

}  // namespace tq::sim
