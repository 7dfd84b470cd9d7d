/*
 * Turns the command-line parser's exceptions into the tool's own usage sentences, and wraps such
 * an error as a JSON document. The parser's message text is matched against patterns in a fixed
 * order, the option it names is looked up in the app tree, and a pointer to the help is appended.
 * Because this rests on the library's wording, a message that fits no pattern is passed on almost
 * unchanged. Separate helpers work out the command's name from the raw words, without a parse, and
 * probe for a card.
 */
#include "errors.h"

#include <regex>
#include <vector>

#include <tqcardreader.h>
#include <CLI/CLI.hpp>

#include "global_options.h"

namespace tq::tool {
namespace {

// Every option and positional in the tree, searched by any of its names.
const CLI::Option* FindOption(const CLI::App& app, const std::string& name) {
    for (const CLI::Option* option : app.get_options()) {
        if (option->check_name(name) || option->get_name() == name) {
            return option;
        }
    }
    // The filter accepts everything because the overload without one returns only the subcommands
    // already parsed, and a failed parse may not have got that far.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (const CLI::Option* found = FindOption(*sub, name)) {
            return found;
        }
    }
    return nullptr;
}

// RetellParseError compares these phrases to tell signed from unsigned options, so reword them in
// both places. An empty result makes it say "is not allowed".
std::string WhatItTakes(const CLI::Option* option) {
    if (option == nullptr) {
        return "";
    }
    const std::string type = option->get_type_name();
    if (type.find("FLOAT") != std::string::npos) {
        return "a number such as 12.5";
    }
    // "UINT" contains "INT", so it has to be tested first.
    if (type.find("UINT") != std::string::npos) {
        return "a whole number, 0 or more";
    }
    if (type.find("INT") != std::string::npos) {
        return "a whole number";
    }
    return "";
}

std::string Named(const std::string& name) {
    return name.empty() || name[0] == '-' ? name : "the " + name;
}

std::string ForCommand(const std::string& command) {
    return command.empty() ? "tqcard" : "`" + command + "`";
}

// The result starts with a space so that callers can append it directly: "type set" outside a
// session gives " (`tqcard type set --help` lists its arguments)".
std::string HelpPointer(const std::string& command, bool inSession) {
    if (command.empty()) {
        return inSession ? " (`help` lists the commands)" : " (`tqcard --help` lists the commands)";
    }
    return std::string(" (`") + (inSession ? "" : "tqcard ") + command +
           " --help` lists its arguments)";
}

}  // namespace

std::string RetellParseError(const CLI::ParseError& error, const CLI::App& app,
                             const std::string& command, bool inSession) {
    // Binds `inSession` for the calls below. The qualified name reaches the function, which this
    // lambda hides.
    const auto HelpPointer = [&](const std::string& c) { return tool::HelpPointer(c, inSession); };
    const std::string text = error.what();
    std::smatch m;
    static const std::regex kConvert(R"(Could not convert: (\S+) = (.*))");
    static const std::regex kNotAllowed(R"(The value (.*) is not an allowed value for (\S+))");
    static const std::regex kRange(R"((\S+): Value (.*) not in range (\S+) to (\S+))");
    static const std::regex kRequired(R"((\S+) is required)");
    static const std::regex kExtras(R"(The following arguments? (?:was|were) not expected: (.*))");
    // The name lands in group 1 or group 2, depending on the alternative. The first alternative
    // fits nearly any "name: ..." text, so this pattern is tried last.
    static const std::regex kMismatch(R"((\S+): .*|Expected .* arguments to (\S+), got .*)");
    if (std::regex_match(text, m, kConvert) || std::regex_match(text, m, kNotAllowed)) {
        // The two patterns capture name and value in opposite order.
        const bool convert = text.rfind("Could not", 0) == 0;
        const std::string name = convert ? m[1].str() : m[2].str();
        const std::string value = convert ? m[2].str() : m[1].str();
        const std::string takes = WhatItTakes(FindOption(app, name));
        // A whole number that did not convert lies outside the option's
        // 32-bit variable; the rest of the tool's ranges are checked itself.
        static const std::regex kWhole(R"([+-]?[0-9]+)");
        // For a signed option, 5000000000 gets the range message, while 12x fails kWhole and is
        // reported below as "not a whole number".
        if (convert && takes.rfind("a whole number", 0) == 0 && std::regex_match(value, kWhole)) {
            const bool unsignedOption = takes != "a whole number";
            return Named(name) + ": '" + value + "' is out of the 32-bit range (" +
                   (unsignedOption ? "0 to 4294967295" : "-2147483648 to 2147483647") + ")" +
                   HelpPointer(command);
        }
        return Named(name) + ": '" + value + "' is not " + (takes.empty() ? "allowed" : takes) +
               HelpPointer(command);
    }
    if (std::regex_match(text, m, kRange)) {
        // A range of decimals comes as "0.000000": say "0", and "a number".
        const auto plain = [](std::string number) {
            if (number.find('.') != std::string::npos) {
                // "12.500000" becomes "12.5" and "0.000000" becomes "0." before the dot goes.
                // Without a dot nothing is cut, so 100 keeps its zeros.
                number.erase(number.find_last_not_of('0') + 1);
                if (number.back() == '.') {
                    number.pop_back();
                }
            }
            return number;
        };
        const bool decimal = m[3].str().find('.') != std::string::npos;
        return Named(m[1].str()) + " must be " + (decimal ? "a number" : "a whole number") +
               " from " + plain(m[3].str()) + " to " + plain(m[4].str()) + " (got '" + m[2].str() +
               "')" + HelpPointer(command);
    }
    if (text == "A subcommand is required") {
        return ForCommand(command) + " needs get or set" + HelpPointer(command);
    }
    if (std::regex_match(text, m, kRequired)) {
        return ForCommand(command) + " needs " + Named(m[1].str()) + HelpPointer(command);
    }
    if (std::regex_match(text, m, kExtras)) {
        return ForCommand(command) + " does not take '" + m[1].str() + "'" + HelpPointer(command);
    }
    // Range failures are also of this type, so kRange has to come earlier; kMismatch would swallow
    // these texts if it came first.
    if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
        // A check of our own refused the value: its text already says why.
        return text + HelpPointer(command);
    }
    if (std::regex_match(text, m, kMismatch)) {
        const std::string name = m[1].matched ? m[1].str() : m[2].str();
        return Named(name) + " needs one value" + HelpPointer(command);
    }
    // Anything else: the parser's words, started in lower case as ours are.
    std::string fallback = text;
    if (!fallback.empty() && fallback[0] >= 'A' && fallback[0] <= 'Z') {
        fallback[0] = static_cast<char>(fallback[0] - 'A' + 'a');
    }
    return fallback + HelpPointer(command);
}

nlohmann::json UsageDocument(const std::string& command, const std::string& error) {
    // An empty command is written as null, not as an empty string.
    return {{"command", command.empty() ? nlohmann::json(nullptr) : nlohmann::json(command)},
            {"ok", false},
            {"status", nullptr},
            {"message", error},
            {"exit_code", 2},
            {"error", error}};
}

std::string CommandPath(const std::vector<std::string>& words) {
    std::vector<std::string> plain;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (const std::size_t span = GlobalOptionWords(words, i); span > 0) {
            // The loop's own increment takes the last step, hence one less than the span.
            i += span - 1;  // an option's value is not a command word
        } else if (!word.empty() && word[0] != '-') {
            plain.push_back(word);
        }
    }
    if (plain.empty()) {
        return "";
    }
    // A second word belongs to the name only if it is get or set: "type set 2" gives "type set",
    // but "type 2" gives "type".
    if (plain.size() > 1 && (plain[1] == "get" || plain[1] == "set")) {
        return plain[0] + " " + plain[1];
    }
    return plain[0];
}

bool CardAnswers() {
    // The call needs somewhere to write the number, but only its status counts here: 0 means a
    // card was read.
    char number[TQ_CARD_NUMBER_SIZE] = {};
    return TQReadCardNo(number) == 0;
}

}  // namespace tq::tool
