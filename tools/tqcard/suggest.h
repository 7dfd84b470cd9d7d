#pragma once
// Help for what was typed: the command a mistyped word most likely meant,
// and file names where a command takes a file.

#include <string>
#include <vector>

namespace tq::tool {

// The one word of `words` closest to `typed` (a typo or two away, or the only
// word it begins), or empty when none is close or two are equally close.
std::string NearestWord(const std::string& typed, const std::vector<std::string>& words);

// True when the next word of a line whose earlier words are `before` is a
// file name: after --trace, --password-file, --out, --dump, or as the first
// argument of dump, backup and script.
bool NextWordIsAFile(const std::vector<std::string>& before);

// The files and folders (with a trailing '/') whose path begins `prefix`;
// hidden ones only when the name typed so far begins with '.'.
std::vector<std::string> FileNameCompletions(const std::string& prefix);

}  // namespace tq::tool
