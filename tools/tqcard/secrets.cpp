/*
 * Works out from the shape of a command line which of its words are passwords, and hides them
 * where the line or a message about it is shown. SecretIndexes does the finding; the masking and
 * the yes/no questions build on its index list, so they agree on what is secret. It passes over
 * options up to the command word and then counts positionals, because whether a word is a password
 * depends on the command and on its place. Reading a password from a file or standard input stands
 * apart and shares no state with this.
 */
#include "secrets.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "command_table.h"
#include "global_options.h"
#include "script.h"

namespace tq::tool {
namespace {

// ASCII ranges only, whatever the locale: a byte of a multibyte UTF-8 character is no word byte,
// so a password right beside Chinese text is still masked.
bool IsWordByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A lone "-" is a positional, not an option. "--" does count as an option here, so the walk after
// the command word tests for it first.
bool IsOption(const std::string& word) {
    return word.size() > 1 && word[0] == '-';
}

// The commands whose positionals carry a password, and whether the
// positional at `position` (1-based) of `command` is one; `afterSet` tells
// whether `password`'s first positional was "set".
bool PositionalIsSecret(const std::string& command, int position, bool afterSet) {
    // In `password set old new` the word "set" is position 1, so positions 2 and 3 are secret;
    // after any other first word nothing is.
    if (command == "password") {
        return afterSet && position > 1;
    }
    return command == "write-type-password" && position >= 2;
}

bool TakesPositionalSecret(const std::string& command) {
    return command == "password" || command == "write-type-password";
}

// Indexes of the words that are secrets: positional passwords (after `--`
// too), the values of --password and of the secret global options.
std::vector<std::size_t> SecretIndexes(const std::vector<std::string>& words) {
    std::vector<std::size_t> secrets;
    auto optionValue = [&](std::size_t i, std::size_t span) {
        if (const GlobalOption* option = FindGlobalOption(words[i]);
            option != nullptr && option->secret) {
            // Span 2 means that the value is the next word. Span 1 means that the option stands in
            // one word, which is then secret as a whole.
            secrets.push_back(span == 2 ? i + 1 : i);
        }
    };
    std::size_t command = words.size();
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (const std::size_t span = GlobalOptionWords(words, i); span > 0) {
            optionValue(i, span);
            // The loop's own ++i makes the last step: from i = 0 a span of 2 leaves i at 1, and
            // word 2 is looked at next.
            i += span - 1;
        } else if (!IsOption(words[i])) {
            command = i;
            break;
        }
    }
    // Without a command word there are no positionals to judge, and words[command] below would be
    // out of range.
    if (command == words.size()) {
        return secrets;
    }
    // In `password set a --password=b c` the indexes 2, 3 and 4 are collected: a and c as
    // positionals 2 and 3, the option by its prefix and without counting as a positional.
    const std::string& name = words[command];
    int positional = 0;  // words after the command that are not options or their values
    bool afterSet = false;
    bool plain = false;  // after `--` every word is a positional
    for (std::size_t i = command + 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (!plain && word == "--") {
            plain = true;
            continue;
        }
        if (!plain && word == "--password") {
            if (i + 1 < words.size()) {
                // The next word is the value whatever it looks like, even "--"; stepping i onto it
                // keeps it from being judged again as a word of its own.
                secrets.push_back(++i);
            }
            continue;
        }
        if (!plain && word.rfind("--password=", 0) == 0) {
            secrets.push_back(i);
            continue;
        }
        if (!plain && IsOption(word)) {
            const WordKind kind = KindOfWord(name, word);
            if (kind == WordKind::OptionWithValue) {
                // A missing value gives span 1, so that no index past the last word is recorded.
                optionValue(i, i + 1 < words.size() ? 2 : 1);
                ++i;
                continue;
            }
            if (kind == WordKind::Flag) {
                optionValue(i, 1);
                continue;
            }
            // No option of the command: where a password stands, a password
            // that starts with '-' is still a password.
            if (!TakesPositionalSecret(name)) {
                continue;
            }
        }
        ++positional;
        if (PositionalIsSecret(name, positional, afterSet)) {
            secrets.push_back(i);
        }
        afterSet = afterSet || (name == "password" && positional == 1 && word == "set");
    }
    return secrets;
}

bool Contains(const std::vector<std::size_t>& list, std::size_t value) {
    for (const std::size_t item : list) {
        if (item == value) {
            return true;
        }
    }
    return false;
}

std::string Shown(const std::string& word) {
    // An empty word needs quotes too, or it would vanish from the line. The word a"b comes out as
    // "a\"b", which SplitLine reads back as the same word.
    if (!word.empty() && word.find_first_of(" \t\"'#\\") == std::string::npos) {
        return word;
    }
    std::string quoted = "\"";
    for (const char c : word) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

bool CarriesSecret(const std::vector<std::string>& words) {
    return !SecretIndexes(words).empty();
}

bool SecretLooksLikeOption(const std::vector<std::string>& words) {
    for (const std::size_t i : SecretIndexes(words)) {
        // The search stops at the password itself: a `--` after it comes too late to keep the
        // parse from taking it for an option.
        const auto end = words.begin() + static_cast<std::ptrdiff_t>(i);
        if (IsOption(words[i]) && words[i].rfind("--password=", 0) != 0 &&
            std::find(words.begin(), end, "--") == end) {
            return true;
        }
    }
    return false;
}

std::string MaskedLine(const std::vector<std::string>& words) {
    const std::vector<std::size_t> secrets = SecretIndexes(words);
    std::string line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            line += ' ';
        }
        if (!Contains(secrets, i)) {
            line += Shown(words[i]);
        } else if (words[i].rfind("--password=", 0) == 0) {
            line += std::string("--password=") + kSecretMask;
        } else {
            line += kSecretMask;
        }
    }
    return line;
}

std::string MaskedInput(const std::string& line) {
    std::string error;
    std::optional<std::vector<std::string>> words = SplitLine(line, error);
    if (!words) {
        // Unbalanced quotes: judge the bare words.
        words.emplace();
        std::string word;
        // The added blank flushes the last word. `password set "ab cd` gives four words, of which
        // `"ab` and `cd` are positionals 2 and 3, so both halves get masked.
        for (const char c : line + " ") {
            if (c == ' ' || c == '\t') {
                if (!word.empty()) {
                    words->push_back(word);
                }
                word.clear();
            } else {
                word += c;
            }
        }
    }
    return CarriesSecret(*words) ? MaskedLine(*words) : line;
}

std::string MaskSecrets(std::string text, const std::vector<std::string>& words) {
    for (const std::size_t i : SecretIndexes(words)) {
        std::string secret = words[i];
        if (secret.rfind("--password=", 0) == 0) {
            secret.erase(0, 11);
        }
        // An empty string is found at every position, so the replacing loop below would not end.
        if (secret.empty()) {
            continue;
        }
        // Whole words only, so that a short password does not eat the message.
        for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
            const std::size_t end = at + secret.size();
            if ((at > 0 && IsWordByte(text[at - 1])) ||
                (end < text.size() && IsWordByte(text[end]))) {
                // The password 1234 inside 12345 is left as it stands, and the search goes on
                // after it.
                at = end;
                continue;
            }
            text.replace(at, secret.size(), kSecretMask);
            // Stepping over the mask keeps a password such as * from being found inside it again
            // and again.
            at += std::char_traits<char>::length(kSecretMask);
        }
    }
    return text;
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error) {
    std::string line;
    if (path == "-") {
        // getline succeeds on an empty line and on a last line without a line end, so only input
        // that ends before its first character is an error. An empty line gives an empty password.
        if (!std::getline(std::cin, line) && line.empty()) {
            error = "--password-file -: nothing on standard input";
            return std::nullopt;
        }
    } else {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            error = "--password-file: cannot open '" + path + "'";
            return std::nullopt;
        }
        // A password is short: the first line, and never more than this.
        char buffer[256];
        // With a newline among the 256 bytes, the password is what stands before it, at most 255
        // bytes. Without one, a shorter read is taken whole as the line, while a full buffer is
        // refused because the line may go on.
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
        std::fclose(file);
        line.assign(buffer, got);
        const std::size_t end = line.find('\n');
        if (end != std::string::npos) {
            line.resize(end);
        } else if (got == sizeof buffer) {
            error = "--password-file: '" + path + "' does not start with a line of a password";
            return std::nullopt;
        }
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace tq::tool
