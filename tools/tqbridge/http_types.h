#pragma once
// The bridge's view of an HTTP exchange, independent of the server library,
// so that the request handling can be tested and fuzzed without a network.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tq::bridge {

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

inline constexpr std::size_t kBodyLimit = 4096;

// Who is at the other end of the connection, as the server found it before
// reading the request: this user, or another user the configuration names
// (who then needs the token). Anyone else is never read from at all.
enum class PeerUser { Own, Configured };

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query, as sent
    std::map<std::string, std::string, CaseLess> headers;
    std::string body;
    PeerUser peer = PeerUser::Configured;  // the server sets Own after its check
    std::string client;                    // who asks, for a fair share of the worker

    // The header's value, or "" when absent.
    std::string Header(const std::string& name) const;
    bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set for the event stream: the server sends the headers, then hands the
    // connection to the event loop instead of sending a body.
    bool eventStream = false;

    void Set(const std::string& name, const std::string& value);
    std::string Header(const std::string& name) const;
};

}  // namespace tq::bridge
