/*
 * Header names match whatever their case: requests look them up in a map ordered by CaseLess,
 * while responses scan a vector that keeps insertion order, two names being equal when neither
 * sorts before the other.
 */
#include "http_types.h"

#include <algorithm>
#include <cctype>

namespace tq::bridge {

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

std::string HttpRequest::Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

void HttpResponse::Set(const std::string& name, const std::string& value) {
    for (auto& [key, existing] : headers) {
        if (!CaseLess{}(key, name) && !CaseLess{}(name, key)) {
            existing = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::string HttpResponse::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (!CaseLess{}(key, name) && !CaseLess{}(name, key)) {
            return value;
        }
    }
    return "";
}

}  // namespace tq::bridge
