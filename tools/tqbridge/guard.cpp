#include "guard.h"

#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

namespace tq::bridge {
namespace {

using Refusal = std::optional<HttpResponse>;

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

HttpResponse NeedsToken(const std::string& english) {
    HttpResponse r = Guard::Refuse(401, english, "需要令牌");
    r.Set("WWW-Authenticate", "Bearer");
    return r;
}

}  // namespace

// The rules, in the order they run. Each names what it stops; the user
// check on loopback runs in the server, before a request is read at all,
// and marks requests of a configured other user as PeerUser::Configured.
//
// | stage   | rule                | stops                                                 |
// |---------|---------------------|-------------------------------------------------------|
// | connect | owner (server)      | another local user's program, whatever it would send  |
// | connect | slots, deadlines    | one client holding every connection (server)          |
// | request | body size           | bodies the bridge never reads (413)                   |
// | request | Host                | a page on a name that resolves to loopback (403)      |
// | request | Origin allowlist    | a page of another site (403, no CORS headers)         |
// | request | own page            | admits the page: its Origin, Sec-Fetch-Site           |
// | request | token               | admits a program of this user without an Origin       |
// | request | configured user     | such a user only with the token, never by a header    |
// | api     | off loopback: token | anyone on the network without the token (401)         |
// | api     | admitted            | a program with neither Origin nor token (401)         |
// | route   | read-only origin    | writing, clearing, issuing, beeping, reopening (403)  |

Guard::Guard(const Settings& settings, unsigned boundPort)
    : settings_(settings), port_(std::string(":").append(std::to_string(boundPort))) {}

HttpResponse Guard::Refuse(int status, const std::string& english, const std::string& chinese) {
    HttpResponse r;
    r.status = status;
    // The texts may quote what the client sent, which need not be UTF-8.
    r.body = nlohmann::json{{"error", english}, {"error_zh", chinese}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.Set("Content-Type", "application/json; charset=utf-8");
    return r;
}

bool Guard::TokenOk(const HttpRequest& request) const {
    const std::string auth = request.Header("Authorization");
    return auth.rfind("Bearer ", 0) == 0 && !settings_.token.empty() &&
           ConstantTimeEqual(auth.substr(7), settings_.token);
}

std::optional<HttpResponse> Guard::AdmitRequest(const HttpRequest& request, Caller& caller) const {
    if (request.body.size() > kBodyLimit) {
        return Refuse(413, "the body is larger than " + std::to_string(kBodyLimit) + " bytes",
                      "请求内容过大");
    }
    // Host: only the names of this bridge.
    std::set<std::string> hosts = {"127.0.0.1" + port_, "localhost" + port_, "[::1]" + port_};
    if (!settings_.Loopback()) {
        hosts.insert(settings_.listen.find(':') != std::string::npos
                         ? "[" + settings_.listen + "]" + port_
                         : settings_.listen + port_);
    }
    std::string host = request.Header("Host");
    for (char& c : host) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (hosts.count(host) == 0) {
        return Refuse(403, "Host '" + request.Header("Host") + "' is not this bridge",
                      "主机名不符");
    }

    // A configured other user is a program, not this user's browser: only
    // the token admits it, whatever Origin or Sec-Fetch-Site it sends.
    const bool ownUser = request.peer == PeerUser::Own;
    const std::set<std::string> selfOrigins = {"http://127.0.0.1" + port_,
                                               "http://localhost" + port_, "http://[::1]" + port_};
    const bool hasOrigin = request.Has("Origin");
    if (hasOrigin) {
        const std::optional<std::string> origin = NormaliseOrigin(request.Header("Origin"));
        if (origin && selfOrigins.count(*origin) != 0) {
            caller.allowed = ownUser;
            caller.access = Access::Write;
            caller.password = settings_.pagePassword;
        } else if (origin) {
            for (const AllowedOrigin& allowed : settings_.origins) {
                if (allowed.origin == *origin) {
                    caller.allowed = ownUser;
                    caller.access = allowed.access;
                    caller.password = allowed.password;
                    caller.cors = request.Header("Origin");
                }
            }
        }
        if (!caller.allowed) {
            return Refuse(403, "origin '" + request.Header("Origin") + "' is not allowed",
                          "来源不在允许列表中");
        }
    } else if (ownUser && request.Header("Sec-Fetch-Site") == "same-origin") {
        // The browser's own word that the bridge's page sent it (a page
        // elsewhere cannot make a browser say so; another user's program
        // could, and was shut out above).
        caller.allowed = true;
        caller.access = Access::Write;
        caller.password = settings_.pagePassword;
    }
    if (!hasOrigin && TokenOk(request)) {
        caller.allowed = true;
        caller.access = Access::Write;
        caller.password = true;
    }
    return std::nullopt;
}

HttpResponse Guard::Preflight(const HttpRequest& request) const {
    if (!request.Has("Origin")) {
        return Refuse(403, "a preflight needs an Origin", "缺少来源");
    }
    HttpResponse r;
    r.status = 204;
    r.Set("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
    r.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, If-Match");
    r.Set("Access-Control-Max-Age", "600");
    if (request.Header("Access-Control-Request-Private-Network") == "true") {
        r.Set("Access-Control-Allow-Private-Network", "true");
    }
    return r;
}

std::optional<HttpResponse> Guard::AdmitApi(const HttpRequest& request,
                                            const Caller& caller) const {
    if (!settings_.Loopback() && !TokenOk(request)) {
        // Off loopback every request proves itself with the token.
        return NeedsToken("this bridge needs its token");
    }
    if (!caller.allowed) {
        return NeedsToken(request.peer == PeerUser::Own
                              ? "a request without an Origin needs the bridge's token"
                              : "a request of another user needs the bridge's token");
    }
    return std::nullopt;
}

std::optional<HttpResponse> Guard::AdmitRoute(bool writes, const Caller& caller) const {
    if (writes && caller.access != Access::Write) {
        return Refuse(403, "this origin may only read", "此来源只能读取");
    }
    return std::nullopt;
}

void Guard::Finish(const HttpRequest& request, HttpResponse& response) const {
    response.Set("X-Content-Type-Options", "nosniff");
    if (response.Header("Cache-Control").empty()) {
        response.Set("Cache-Control", "no-store");
    }
    if (request.Has("Origin")) {
        const std::optional<std::string> origin = NormaliseOrigin(request.Header("Origin"));
        for (const AllowedOrigin& allowed : settings_.origins) {
            if (origin && allowed.origin == *origin) {
                response.Set("Access-Control-Allow-Origin", request.Header("Origin"));
                response.Set("Access-Control-Expose-Headers", "ETag");
                response.Set("Vary", "Origin");
            }
        }
    }
}

}  // namespace tq::bridge
