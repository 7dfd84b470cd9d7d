#include "api.h"

#include <tqcardreader.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "card/data_record.h"
#include "link_access.h"
#include "route_support.h"

namespace tq::bridge {
namespace {

// A request body: a JSON object whose keys are all known. Empty bodies
// read as {} where a route allows them.
struct Body {
    json doc = json::object();
    std::string error;
};

Body ParseBody(const std::string& text, const std::set<std::string>& known) {
    Body b;
    if (text.empty()) {
        return b;
    }
    b.doc = json::parse(text, nullptr, false);
    if (b.doc.is_discarded()) {
        b.error = "the body is not valid JSON";
        return b;
    }
    if (!b.doc.is_object()) {
        b.error = "the body must be a JSON object";
        return b;
    }
    for (const auto& [key, value] : b.doc.items()) {
        if (known.count(key) == 0) {
            b.error = "unknown field '" + key + "'";
            return b;
        }
    }
    return b;
}

// What the page shows of the records, from the toolkit's tables: the route
// and words of each record read, which read answers each kind the fields
// report, the words for the records' fields, and the person form's fields.
// The person read, first, is the form's.
std::string PageRecords() {
    json reads = json::object();
    json labels = json::object();
    for (const tool::RecordRead* read : tool::kRecordReads) {
        reads[read->key] = {{"key", read->key},
                            {"route", read->route},
                            {"message", read->messageKey},
                            {"words", json::array({read->page.zh, read->page.en})},
                            {"none", json::array({read->pageNone.zh, read->pageNone.en})}};
        for (const tool::RecordField& field : read->fields) {
            if (field.page.zh != nullptr && !labels.contains(field.key)) {
                labels[field.key] = json::array({field.page.zh, field.page.en});
            }
        }
    }
    json kinds = json::object();
    for (const tool::RecordView& view : tool::kRecordViews) {
        kinds[DataRecordName(view.kind)] = view.read->key;
    }
    const json page = {{"reads", reads},
                       {"kinds", kinds},
                       {"labels", labels},
                       {"form", tool::PersonInputFields()},
                       {"form_read", tool::kRecordReads[0]->key}};
    // It sits in a script element: no "<" may end it.
    std::string text;
    for (const char c : page.dump()) {
        text += c == '<' ? std::string("\\u003c") : std::string(1, c);
    }
    return text;
}

// A page as served: the form's byte limits (data-bytes="{password}", ...)
// filled in from the toolkit's field widths, so that the page counts as the
// routes check, and the records' table ({records}).
std::string PageText(const Asset& asset) {
    std::string text(asset.data, asset.size);
    if (std::strncmp(asset.type, "text/html", 9) != 0) {
        return text;
    }
    if (const std::size_t at = text.find("{records}"); at != std::string::npos) {
        text.replace(at, std::strlen("{records}"), PageRecords());
    }
    for (const tool::CardTextField& field : tool::kCardTextFields) {
        const std::string mark = "data-bytes=\"{" + std::string(field.name) + "}\"";
        const std::string bytes = "data-bytes=\"" + std::to_string(field.bytes) + "\"";
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            text.replace(at, mark.size(), bytes);
        }
    }
    return text;
}

}  // namespace

struct Api::Flight {
    bool started = false;  // its worker task has begun: later requests run anew
    bool done = false;
    Answer answer;
};

namespace {
// Marks the flight this thread leads as started (run as its worker task begins).
thread_local std::function<void()> tFlightStarts;
}  // namespace

Api::Api(const Settings& settings, unsigned boundPort, Worker& worker, EventHub& events)
    : settings_(settings), guard_(settings_, boundPort), worker_(worker), events_(events) {}

HttpResponse Api::Refuse(int status, const std::string& english, const std::string& chinese) const {
    return Guard::Refuse(status, english, chinese);
}

namespace {
// The client of the request this connection's thread is handling, for its
// share of the worker's queue.
thread_local std::string currentClient;  // NOLINT
}  // namespace

Worker::Outcome Api::Exec(const std::function<void()>& task) {
    const std::function<void()> starts = tFlightStarts;
    const Worker::Outcome outcome = worker_.Run(
        [&] {
            if (starts) {
                starts();
            }
            task();
        },
        currentClient);
    if (outcome == Worker::Outcome::Done) {
        ++calls_;
    }
    return outcome;
}

bool Api::WithOwnLink(const std::function<void()>& work) {
    // The library holds its port exclusively: the toolkit lets it go and
    // runs `work` on the tool's own link; then the library gets a fresh context.
    contextOpen_ = false;
    image_ = Image{};  // a fresh context holds no image
    // Untraced, as the bridge always kept its own exchanges; the library's
    // sessions trace as TQCARD_TRACE says.
    const bool opened = tool::link::RunOnOwnLink(tool::PortAt(settings_.port, settings_.baud),
                                                 {.trace = false}, work);
    if (!closedByUser_) {
        OpenReader();
    }
    return opened;
}

std::vector<Api::Route> Api::MakeRoutes() {
    std::vector<Route> r;
    for (auto area : {ReaderRoutes, CardRoutes, TrailerRoutes, RecordRoutes, IssuingRoutes}) {
        std::vector<Route> routes = area();
        r.insert(r.end(), routes.begin(), routes.end());
    }
    return r;
}

std::vector<std::string> Api::RoutePaths() {
    std::vector<std::string> paths;
    for (const Route& route : MakeRoutes()) {
        if (std::find(paths.begin(), paths.end(), route.path) == paths.end()) {
            paths.emplace_back(route.path);
        }
    }
    return paths;
}

HttpResponse Api::Dispatch(const Route& route, const Caller& caller, const std::string& query,
                           const HttpRequest& request) {
    Body body;
    if (!route.fields.empty()) {
        body = ParseBody(request.body, route.fields);
    } else if (!request.body.empty()) {
        body.error = "this request takes no body";
    }
    if (!body.error.empty()) {
        return Refuse(400, body.error, InputErrorZh(body.error));
    }
    Caller withIf = caller;
    withIf.ifMatch = request.Header("If-Match");
    Answer answer;
    if (!route.writes && caller.access == Access::Read && request.method == "GET" &&
        std::string(route.path) != "/v1/card/wait") {
        // A read-only caller's request joins an identical one still waiting
        // for the worker: one read of the card serves both.
        const std::string key =
            request.method + ' ' + request.target + (caller.password ? "+p" : "");
        std::unique_lock<std::mutex> lock(flightsMutex_);
        const auto found = flights_.find(key);
        if (found != flights_.end() && !found->second->started) {
            const std::shared_ptr<Flight> flight = found->second;
            flightsDone_.wait(lock, [&] { return flight->done; });
            answer = flight->answer;
        } else {
            auto flight = std::make_shared<Flight>();
            flights_[key] = flight;
            lock.unlock();
            tFlightStarts = [this, flight] {
                std::lock_guard<std::mutex> started(flightsMutex_);
                flight->started = true;
            };
            route.run(*this, withIf, body.doc, query, answer);
            tFlightStarts = nullptr;
            lock.lock();
            flight->answer = answer;
            flight->started = true;
            flight->done = true;
            if (const auto mine = flights_.find(key);
                mine != flights_.end() && mine->second == flight) {
                flights_.erase(mine);
            }
            flightsDone_.notify_all();
        }
    } else {
        route.run(*this, withIf, body.doc, query, answer);
    }
    HttpResponse r;
    r.status = answer.http;
    r.body = answer.body.dump(-1, ' ', false, json::error_handler_t::replace);
    r.Set("Content-Type", "application/json; charset=utf-8");
    if (r.status == 503) {
        r.Set("Retry-After", "1");
    }
    if (!answer.etag.empty()) {
        r.Set("ETag", answer.etag);
    }
    return r;
}

HttpResponse Api::Handle(const HttpRequest& request) {
    currentClient = request.client;
    HttpResponse out = [&]() -> HttpResponse {
        Caller caller;
        if (std::optional<HttpResponse> refused = guard_.AdmitRequest(request, caller)) {
            return *refused;
        }

        std::string path = request.target;
        std::string query;
        if (const std::size_t q = path.find('?'); q != std::string::npos) {
            query = path.substr(q + 1);
            path.resize(q);
        }

        if (request.method == "OPTIONS") {
            return guard_.Preflight(request);
        }

        // The page: static files, no secrets, for anyone who passed the Host check.
        if (request.method == "GET" && path.rfind("/v1/", 0) != 0) {
            // Browsers ask for /favicon.ico whatever the page names.
            const Asset* asset = FindAsset(path == "/"              ? "/index.html"
                                           : path == "/favicon.ico" ? "/favicon.svg"
                                                                    : path);
            if (asset == nullptr) {
                return Refuse(404, "no such page", "没有此页面");
            }
            HttpResponse r;
            r.body = PageText(*asset);
            r.Set("Content-Type", asset->type);
            r.Set(
                "Content-Security-Policy",
                "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
            r.Set("X-Frame-Options", "DENY");
            return r;
        }

        if (std::optional<HttpResponse> refused = guard_.AdmitApi(request, caller)) {
            return *refused;
        }

        static const std::vector<Route> routes = MakeRoutes();  // NOLINT
        bool pathKnown = false;
        for (const Route& route : routes) {
            if (path != route.path) {
                continue;
            }
            pathKnown = true;
            if (request.method != route.method) {
                continue;
            }
            if (std::optional<HttpResponse> refused = guard_.AdmitRoute(route.writes, caller)) {
                return *refused;
            }
            if (std::string(route.path) == "/v1/events") {
                HttpResponse r;
                r.eventStream = true;
                r.Set("Content-Type", "text/event-stream");
                r.Set("Cache-Control", "no-store");
                return r;
            }
            return Dispatch(route, caller, query, request);
        }
        return pathKnown ? Refuse(405, "method not allowed here", "不支持此方法")
                         : Refuse(404, "no such endpoint", "没有此接口");
    }();
    guard_.Finish(request, out);
    return out;
}

}  // namespace tq::bridge
