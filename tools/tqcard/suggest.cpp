#include "suggest.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tq::tool {
namespace {

// Edits (insert, delete, replace, swap two neighbours) from a to b, by rows
// of the table: a swap looks two rows back, so three are kept, in one buffer.
std::size_t Distance(const std::string& a, const std::string& b) {
    const std::size_t width = b.size() + 1;
    std::vector<std::size_t> rows(3 * width);
    std::size_t* twoBack = rows.data();
    std::size_t* last = twoBack + width;
    std::size_t* row = last + width;
    for (std::size_t j = 0; j < width; ++j) {
        last[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                row[j] = std::min(row[j], twoBack[j - 2] + 1);
            }
        }
        std::swap(twoBack, last);
        std::swap(last, row);  // last is this row now; row the oldest, to be overwritten
    }
    return last[b.size()];
}

}  // namespace

std::string NearestWord(const std::string& typed, const std::vector<std::string>& words) {
    if (typed.empty()) {
        return "";
    }
    std::vector<std::string> beginning;
    for (const std::string& word : words) {
        if (word.rfind(typed, 0) == 0) {
            beginning.push_back(word);
        }
    }
    if (beginning.size() == 1) {
        return beginning.front();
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
        const std::size_t distance = Distance(typed, word);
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
