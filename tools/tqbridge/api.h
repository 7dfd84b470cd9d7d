#pragma once
// The bridge's request handling: the /v1 routes, each of which runs its
// library calls on the worker, behind the rules of guard.h. Independent of the HTTP server, so that
// tests and the fuzzer drive it directly.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

    // Every path the routes serve, each once, in the routes' order.
    static std::vector<std::string> RoutePaths();

    // Runs a task on the worker (counted in Calls()).
    Worker::Outcome Exec(const std::function<void()>& task);

    // On the worker: loads the card on the reader into the library's image
    // (TQReadCard); `number` and `tag` receive its card number and version.
    short LoadCard(std::string& number, std::string& tag);
    // On the worker: the version of what the library's image holds now.
    std::string ImageTag(const std::string& number);
    // On the worker: a writer's image, loaded afresh when the card on the
    // reader is not the one it holds.
    short EnsureImage();
    // On the worker: after a read-only caller's own read, the writers' image
    // as it was (the card read again, the pending edits applied again).
    void RestoreImage();
    void ApplyEdits();

    // The library's one card image as the writers made it: which card it
    // was read from, the version of that read (base), its version now (tag),
    // and the edits made on it since.
    struct Image {
        bool loaded = false;
        std::string number;
        std::string base;
        std::string tag;
        std::optional<unsigned char> type;
        std::optional<std::string> password;  // GBK
        std::optional<std::string> op;        // GBK

        // An image just read, without edits.
        static Image Read(const std::string& number, const std::string& tag) {
            Image image;
            image.loaded = true;
            image.number = number;
            image.base = tag;
            image.tag = tag;
            return image;
        }
        bool Edited() const { return type || password || op; }
    };
    Image image_;

  private:
    using Caller = bridge::Caller;
    struct Route;
    struct Flight;

    // The routes, one list per area (routes_*.cpp).
    static std::vector<Route> MakeRoutes();
    static std::vector<Route> ReaderRoutes();
    static std::vector<Route> CardRoutes();
    static std::vector<Route> TrailerRoutes();
    static std::vector<Route> RecordRoutes();
    static std::vector<Route> IssuingRoutes();
    // Runs `work` on the tool's own link, with the library's context closed
    // and opened afresh after (unless the user closed the reader); false,
    // without running it, when the port could not be opened.
    bool WithOwnLink(const std::function<void()>& work);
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
    // Versions: each (card number, content) seen gets one, kept for the last
    // kVersionsKept contents, so equal contents give equal tags.
    static constexpr std::size_t kVersionsKept = 64;
    std::vector<std::pair<std::string, std::uint64_t>> versions_;
    std::uint64_t nextVersion_ = 1;
    // The last block map a writer read, for read-only callers, who may not
    // reopen the reader: served while the card still has that version.
    std::string blocksNumber_;
    std::string blocksTag_;
    std::vector<std::uint8_t> blocksCard_;

    // Identical read-only requests waiting at the same time share one run.
    std::mutex flightsMutex_;
    std::condition_variable flightsDone_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
    // Why the last open failed (empty: it worked), and whether the first one
    // has been tried: the start line tells that one.
    std::string openProblem_;
    bool openedOnce_ = false;

  public:
    // Why the reader could not be opened the last time, or empty.
    const std::string& OpenProblem() const { return openProblem_; }
};

}  // namespace tq::bridge
