#pragma once
// Who may use the bridge, and how far: the rules every request passes before
// a route sees it (body size, Host, Origin, the own page, the token, the
// user at the other end of a loopback connection) and the CORS answer. One
// table of the rules is in guard.cpp; the routes only ask Admit*.

#include <optional>
#include <string>

#include "config.h"
#include "http_types.h"

namespace tq::bridge {

// What a request may do once the rules let it through.
struct Caller {
    bool allowed = false;  // may use /v1 at all
    Access access = Access::Read;
    bool password = false;  // may see the card password
    std::string cors;       // the Origin to echo, for cross-origin callers
    std::string ifMatch;    // the request's If-Match, "" when none
};

class Guard {
  public:
    // `boundPort` is the HTTP port actually listened on (for the Host check).
    Guard(const Settings& settings, unsigned boundPort);

    // The rules that hold for every request (body size, Host, Origin), and
    // the caller they make of it. A refusal, or nullopt to go on.
    std::optional<HttpResponse> AdmitRequest(const HttpRequest& request, Caller& caller) const;
    // A preflight's answer (only after AdmitRequest let it through).
    HttpResponse Preflight(const HttpRequest& request) const;
    // The rules for /v1: off loopback the token; else an admitted caller.
    std::optional<HttpResponse> AdmitApi(const HttpRequest& request, const Caller& caller) const;
    // A route that writes needs write access.
    std::optional<HttpResponse> AdmitRoute(bool writes, const Caller& caller) const;
    // Headers every answer carries, and CORS for allowed cross origins only.
    void Finish(const HttpRequest& request, HttpResponse& response) const;

    static HttpResponse Refuse(int status, const std::string& english, const std::string& chinese);

  private:
    bool TokenOk(const HttpRequest& request) const;

    const Settings& settings_;
    std::string port_;  // ":PORT"
};

}  // namespace tq::bridge
