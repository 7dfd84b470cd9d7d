#include "suggest.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

namespace tq::tool {
namespace {

// Edits (insert, delete, replace, swap two neighbours) from a to b, by rows
// of the table: a swap looks two rows back, so three are kept, in one buffer
// (on the stack for the short words it is asked about). Past `limit` the
// count is only known to be limit + 1: once two rows in a row exceed it, no
// later row can come back under it.
std::size_t Distance(const std::string& a, const std::string& b, std::size_t limit) {
    constexpr std::size_t kShortWord = 40;
    const std::size_t width = b.size() + 1;
    std::array<std::size_t, 3 * (kShortWord + 1)> onStack;
    std::vector<std::size_t> onHeap;
    if (b.size() > kShortWord) {
        onHeap.resize(3 * width);
    }
    std::size_t* twoBack = onHeap.empty() ? onStack.data() : onHeap.data();
    std::size_t* last = twoBack + width;
    std::size_t* row = last + width;
    for (std::size_t j = 0; j < width; ++j) {
        last[j] = j;
    }
    bool lastOver = false;  // every cell of the row before exceeds the limit
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        std::size_t least = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                row[j] = std::min(row[j], twoBack[j - 2] + 1);
            }
            least = std::min(least, row[j]);
        }
        if (least > limit && lastOver) {
            return limit + 1;
        }
        lastOver = least > limit;
        std::swap(twoBack, last);
        std::swap(last, row);  // last is this row now; row the oldest, to be overwritten
    }
    return std::min(last[b.size()], limit + 1);
}

}  // namespace

std::string NearestWord(const std::string& typed, const std::vector<std::string>& words) {
    if (typed.empty()) {
        return "";
    }
    const std::string* beginning = nullptr;  // the word `typed` begins, if only one
    std::size_t begun = 0;
    for (const std::string& word : words) {
        if (word.rfind(typed, 0) == 0) {
            beginning = &word;
            ++begun;
        }
    }
    if (begun == 1) {
        return *beginning;
    }
    // One edit in a short word, two in a longer one: beyond that it is a guess.
    const std::size_t allowed = typed.size() <= 4 ? 1 : 2;
    std::string best;
    std::size_t bestDistance = allowed + 1;
    bool tie = false;
    for (const std::string& word : words) {
        // No fewer edits than the lengths differ by: a word too far by its
        // length alone is not measured (a long typed word costs nothing).
        const std::size_t apart =
            typed.size() > word.size() ? typed.size() - word.size() : word.size() - typed.size();
        if (apart > allowed) {
            continue;
        }
        const std::size_t distance = Distance(typed, word, allowed);
        if (distance < bestDistance) {
            best = word;
            bestDistance = distance;
            tie = false;
        } else if (distance == bestDistance) {
            tie = true;
        }
    }
    return tie || bestDistance > allowed ? "" : best;
}

bool NextWordIsAFile(const std::vector<std::string>& before) {
    if (before.empty()) {
        return false;
    }
    const std::string& last = before.back();
    if (last == "--trace" || last == "--password-file" || last == "--out" || last == "--dump") {
        return true;
    }
    // The command word: the first one that is neither an option nor the
    // value of a global option that takes one.
    for (std::size_t i = 0; i < before.size(); ++i) {
        const std::string& word = before[i];
        if (word == "--port" || word == "--baud" || word == "--trace") {
            ++i;
            continue;
        }
        if (word.rfind("-", 0) == 0) {
            continue;
        }
        const bool takesAFile = word == "dump" || word == "backup" || word == "script";
        return takesAFile && i + 1 == before.size();
    }
    return false;
}

std::vector<std::string> FileNameCompletions(const std::string& prefix) {
    const std::size_t slash = prefix.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
    const std::string start = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(start, 0) != 0 || (name[0] == '.' && start.rfind(".", 0) != 0)) {
            continue;
        }
        std::error_code typeError;
        names.push_back(folder + name + (it->is_directory(typeError) ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tq::tool
