#pragma once
// The bridge's request handling: the /v1 routes, each of which runs its
// library calls on the worker, behind the rules of guard.h. Independent of the HTTP server, so that
// tests and the fuzzer drive it directly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "events.h"
#include "guard.h"
#include "http_types.h"
#include "worker.h"

namespace tq::bridge {

class Api {
  public:
    // `boundPort` is the HTTP port actually listened on (for the Host check).
    Api(const Settings& settings, unsigned boundPort, Worker& worker, EventHub& events);

    HttpResponse Handle(const HttpRequest& request);

    // On the worker: opens the reader (TQOpen), or polls it for cards.
    void OpenReader();
    void Poll();

    // Reader calls made by the bridge's routes (not counting polls).
    std::uint64_t Calls() const { return calls_.load(); }

    // Runs a task on the worker (counted in Calls()).
    Worker::Outcome Exec(const std::function<void()>& task);

  private:
    using Caller = bridge::Caller;
    struct Route;

    static std::vector<Route> MakeRoutes();
    void WithOwnLink(const std::function<void(bool)>& work);
    HttpResponse Refuse(int status, const std::string& english, const std::string& chinese) const;
    HttpResponse Dispatch(const Route& route, const Caller& caller, const std::string& query,
                          const HttpRequest& request);

    Settings settings_;
    Guard guard_;
    Worker& worker_;
    EventHub& events_;
    std::atomic<std::uint64_t> calls_{0};

    // Worker-thread state.
    bool contextOpen_ = false;
    std::atomic<bool> closedByUser_{false};
    std::chrono::steady_clock::time_point lastOpenTry_{};
};

}  // namespace tq::bridge
