// The bridge's request handling on arbitrary requests (no network): every
// method, path, query, Host, Origin, token and body, from a stand-in owner of
// the connection, against a module holding a genuine card. Nothing may crash,
// hang or leak; every answer has a status the bridge gives and a JSON body
// (but the page and the event stream); a request the rules refuse (400, 401,
// 403, 404, 405, 413) sends nothing to the reader; another user is never
// read from, and a configured one gets nowhere without the token. The
// socket-table parser and the connection slots take arbitrary input too.

#include <fuzzer/FuzzedDataProvider.h>
#include <tqcardreader.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "api.h"
#include "card/issuing.h"
#include "card/layout.h"
#include "crypto/checksum.h"
#include "events.h"
#include "fuzz_link.h"
#include "owner.h"
#include "slots.h"
#include "worker.h"

namespace tq::fuzz {
namespace {

CardLink reader;
std::uint8_t genuine[1024];

// Every path the routes serve, and the page's own two.
const std::vector<std::string>& Paths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> p = bridge::Api::RoutePaths();
        p.emplace_back("/");
        p.emplace_back("/app.js");
        return p;
    }();
    return paths;
}
const char* const kMethods[] = {"GET", "POST", "PUT", "OPTIONS", "DELETE", "HEAD"};
const char* const kOrigins[] = {"http://allowed.test",
                                "http://viewer.test",
                                "http://evil.test",
                                "http://127.0.0.1:8931",
                                "null",
                                "HTTP://ALLOWED.TEST"};
const char* const kHosts[] = {"127.0.0.1:8931", "localhost:8931", "[::1]:8931",
                              "evil.test:8931", "127.0.0.1",      "127.0.0.1:8932"};
const char* const kToken = "0123456789abcdef0123456789abcdef";

bridge::Worker* worker = nullptr;
bridge::EventHub* events = nullptr;
bridge::Api* api = nullptr;

void Setup() {
    issuing::BlankCard(0x01020304, genuine);
    issuing::IssueCardImage(genuine, 0x01000000, 0x01FFFFFF);
    std::uint8_t* lengthAndCheck = genuine + 16 * trailer::LengthAndCheck + kTrailerKeyB;
    StoreU16(lengthAndCheck, 0);
    StoreU32(lengthAndCheck + 2, CardChecksum(genuine, 4));

    bridge::Settings settings;
    settings.port = 1;
    settings.token = kToken;
    settings.pollIntervalMs = 0;
    settings.origins = {{"http://allowed.test", bridge::Access::Write, false},
                        {"http://viewer.test", bridge::Access::Read, true}};
    worker = new bridge::Worker(4, std::chrono::milliseconds(5000));
    events = new bridge::EventHub();
    events->Close();  // waiting for a card returns at once
    api = new bridge::Api(settings, 8931, *worker, *events);
    BindLink(reader);
}

std::string Pick(FuzzedDataProvider& in, const char* const* list, std::size_t count) {
    if (in.ConsumeBool()) {
        return list[in.ConsumeIntegralInRange<std::size_t>(0, count - 1)];
    }
    return in.ConsumeRandomLengthString(40);
}

// The owner lookup's fallback on an arbitrary /proc/net/tcp text: an owner
// it names is a uid, all digits.
void FuzzProcNet(FuzzedDataProvider& in) {
    bridge::Endpoint peer;
    bridge::Endpoint local;
    peer.v6 = in.ConsumeBool();
    local.v6 = peer.v6;
    in.ConsumeData(peer.address, sizeof peer.address);
    in.ConsumeData(local.address, sizeof local.address);
    peer.port = in.ConsumeIntegral<std::uint16_t>();
    local.port = in.ConsumeIntegral<std::uint16_t>();
    const bool v6Table = in.ConsumeBool();
    const std::string table = in.ConsumeRandomLengthString(2000);
    const std::optional<std::string> owner = bridge::OwnerInProcNet(table, v6Table, peer, local);
    if (owner) {
        Require(!owner->empty() && owner->find_first_not_of("0123456789") == std::string::npos,
                "an owner from the socket table is a uid");
        Require(!(peer.v6 && !v6Table), "an IPv6 peer is never found in the IPv4 table");
    }
}

// Arbitrary takes and gives: never above the caps, and a take refused only
// when the listener or the peer is full.
void FuzzSlots(FuzzedDataProvider& in) {
    constexpr int kTotal = 6;
    constexpr int kPerPeer = 2;
    bridge::Slots slots(kTotal, kPerPeer);
    const char* const kPeers[] = {"a", "b", "c", "d"};
    int held[4] = {};
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        const std::size_t i = in.ConsumeIntegralInRange<std::size_t>(0, 3);
        if (in.ConsumeBool()) {
            const bool room = slots.Total() < kTotal && held[i] < kPerPeer;
            const bool took = slots.Take(kPeers[i]);
            Require(took == room, "a slot is refused exactly when the listener or peer is full");
            held[i] += took ? 1 : 0;
        } else {
            slots.Give(kPeers[i]);  // also for a peer that holds none: no effect
            held[i] = held[i] > 0 ? held[i] - 1 : 0;
        }
        Require(slots.Of(kPeers[i]) == held[i], "a peer holds what it took and did not give");
        Require(slots.Total() == held[0] + held[1] + held[2] + held[3],
                "the total is the sum of the peers'");
    }
}

}  // namespace
}  // namespace tq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq::fuzz;
    static const bool ready = (Setup(), true);
    (void)ready;
    FuzzedDataProvider in(data, size);
    std::memcpy(reader.card, genuine, sizeof genuine);
    reader.present = in.ConsumeBool();
    worker->Run([] { api->OpenReader(); });
    if (in.ConsumeBool()) {
        worker->Run([] { TQReadCard(); });
    }

    switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
            FuzzProcNet(in);
            return 0;
        case 1:
            FuzzSlots(in);
            return 0;
        default:
            break;
    }

    // A stand-in for the owner the system names: this user (1000), the
    // configured one (1001), another, none, or anything.
    std::optional<std::string> owner;
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            owner = "1000";
            break;
        case 1:
            owner = "1001";
            break;
        case 2:
            owner = "1002";
            break;
        case 3:
            break;
        default:
            owner = in.ConsumeRandomLengthString(8);
    }
    const tq::bridge::OwnerVerdict verdict = tq::bridge::DecideOwner(owner, "1000", {"1001"});
    const bool known = owner && (*owner == "1000" || *owner == "1001");
    Require(known == (verdict == tq::bridge::OwnerVerdict::Own ||
                      verdict == tq::bridge::OwnerVerdict::Configured),
            "only this user and a configured one are ever read from");
    if (!known) {
        return 0;  // the server closes the connection unread
    }
    tq::bridge::HttpRequest request;
    request.peer = verdict == tq::bridge::OwnerVerdict::Own ? tq::bridge::PeerUser::Own
                                                            : tq::bridge::PeerUser::Configured;
    request.method = Pick(in, kMethods, std::size(kMethods));
    if (in.ConsumeBool()) {
        const std::vector<std::string>& paths = Paths();
        request.target = paths[in.ConsumeIntegralInRange<std::size_t>(0, paths.size() - 1)];
    } else {
        request.target = in.ConsumeRandomLengthString(40);
    }
    if (in.ConsumeBool()) {
        request.target += "?" + in.ConsumeRandomLengthString(30);
    }
    if (in.ConsumeIntegralInRange(0, 9) != 0) {
        request.headers["Host"] = Pick(in, kHosts, std::size(kHosts));
    }
    if (in.ConsumeBool()) {
        request.headers["Origin"] = Pick(in, kOrigins, std::size(kOrigins));
    }
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            request.headers["Authorization"] = std::string("Bearer ") + kToken;
            break;
        case 1:
            request.headers["Authorization"] = in.ConsumeRandomLengthString(50);
            break;
        default:
            break;
    }
    if (in.ConsumeBool()) {
        request.headers["Sec-Fetch-Site"] = in.ConsumeBool() ? "same-origin" : "cross-site";
    }
    if (in.ConsumeBool()) {
        request.headers["Access-Control-Request-Private-Network"] = "true";
    }
    request.body = in.ConsumeRemainingBytesAsString();

    const std::uint32_t writesBefore = reader.writes;
    const tq::bridge::HttpResponse response = api->Handle(request);

    static const std::set<int> kStatuses = {200, 204, 400, 401, 403, 404,
                                            405, 409, 413, 422, 502, 503};
    Require(kStatuses.count(response.status) != 0, "an answer has a status the bridge gives");
    static const std::set<int> kRefusals = {400, 401, 403, 404, 405, 413};
    if (kRefusals.count(response.status) != 0) {
        Require(reader.writes == writesBefore, "a refused request sends nothing to the reader");
    }
    // A configured other user reaches a route with the token alone.
    if (request.peer == tq::bridge::PeerUser::Configured && request.target.rfind("/v1/", 0) == 0 &&
        kRefusals.count(response.status) == 0 && request.method != "OPTIONS") {
        Require(!request.Has("Origin") &&
                    request.Header("Authorization") == std::string("Bearer ") + kToken,
                "another user gets nowhere without the token");
    }
    const std::string type = response.Header("Content-Type");
    if (type.rfind("application/json", 0) == 0) {
        Require(nlohmann::json::accept(response.body), "a JSON answer is JSON");
    } else {
        Require(response.eventStream || response.status == 204 || type.rfind("text/", 0) == 0,
                "an answer is JSON, the page, a preflight or the event stream");
    }
    // Only configured origins get CORS headers.
    const std::string allowOrigin = response.Header("Access-Control-Allow-Origin");
    if (!allowOrigin.empty()) {
        const std::optional<std::string> origin = tq::bridge::NormaliseOrigin(allowOrigin);
        Require(origin && (*origin == "http://allowed.test" || *origin == "http://viewer.test"),
                "CORS headers only for allowed origins");
    }
    // The password of a card only to the callers entitled to it.
    if (response.status == 200 && request.Header("Origin") == "http://allowed.test") {
        const nlohmann::json j = nlohmann::json::parse(response.body, nullptr, false);
        if (j.is_object() && j.contains("password_masked")) {
            Require(j["password_masked"] == true, "a masked origin never sees the password");
        }
    }
    return 0;
}
