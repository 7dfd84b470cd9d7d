#pragma once
// Passwords on tqcard's command lines: which words of a line carry one, so
// that echoes, JSON "input" members and error messages can mask them (found
// from the line's shape, so that a line that fails to parse is masked too),
// and reading a password from a file or standard input instead of the
// argument list.

#include <optional>
#include <string>
#include <vector>

namespace tq::tool {

inline constexpr const char* kSecretMask = "******";

// Whether any word of the command line carries a password.
bool CarriesSecret(const std::vector<std::string>& words);
// Whether a password of the line starts with '-' and stands before any `--`,
// where the parse takes it for an option.
bool SecretLooksLikeOption(const std::vector<std::string>& words);
// The words joined into one line (quoted where needed), passwords masked.
std::string MaskedLine(const std::vector<std::string>& words);
// A typed line as it may be shown: unchanged unless it carries a password,
// else rebuilt from its words with the password masked.
std::string MaskedInput(const std::string& line);
// `text` with every password of `words` in it replaced by the mask.
std::string MaskSecrets(std::string text, const std::vector<std::string>& words);

// The first line of FILE ("-": standard input), without its line ending;
// nullopt with `error` set when it cannot be read.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error);

}  // namespace tq::tool
