// The reader: its state, opening and closing it, the beep, its last message,
// and the event stream of the reader and the card.

#include "route_support.h"

#include <tqcardreader.h>

#include <cstring>

namespace tq::bridge {
namespace {

std::string Hex(const char* bytes, std::size_t count) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace

std::vector<Api::Route> Api::ReaderRoutes() {
    std::vector<Route> r;
    r.push_back({"GET",
                 "/v1/reader",
                 false,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     const ReaderState st = api.events_.State();
                     a.body = {{"port", api.settings_.portLabel},
                               {"com", api.settings_.port},
                               {"baud", api.settings_.baud},
                               {"open", st.open && !st.lost},
                               {"lost", st.lost},
                               {"closed", api.closedByUser_.load()},
                               {"card", st.card},
                               {"card_number", st.card ? json(st.number) : json(nullptr)},
                               {"last_event", st.lastId}};
                 }});
    r.push_back({"POST",
                 "/v1/reader/open",
                 true,
                 {"baud"},
                 [](Api& api, const Caller&, const json& b, const std::string&, Answer& a) {
                     std::string error;
                     const std::optional<unsigned> baud = Unsigned(b, "baud", 4000000, error);
                     if (!error.empty() || (baud && *baud == 0)) {
                         return BadInput(a, error.empty() ? "'baud' must be above 0" : error);
                     }
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] {
                             if (baud) {
                                 api.settings_.baud = *baud;
                             }
                             api.closedByUser_ = false;
                             api.OpenReader();
                             result = api.contextOpen_ ? 1 : -1;
                         })) {
                         return;
                     }
                     a.Library(result, status);
                 }});
    r.push_back({"POST",
                 "/v1/reader/close",
                 true,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     if (Busy(api.Exec([&] {
                             TQClose();
                             api.image_ = Api::Image{};
                             api.closedByUser_ = true;
                             api.contextOpen_ = false;
                             api.events_.ObserveCard(false, "");
                             api.events_.ObserveReader(false, false);
                         }),
                              a)) {
                         return;
                     }
                     a.body = {{"closed", true}};
                 }});
    r.push_back({"POST",
                 "/v1/reader/beep",
                 true,
                 {"count"},
                 [](Api& api, const Caller&, const json& b, const std::string&, Answer& a) {
                     std::string error;
                     const unsigned count = Unsigned(b, "count", 10, error).value_or(1);
                     if (!error.empty()) {
                         return BadInput(a, error);
                     }
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status,
                                   [&] { result = TQBeep(static_cast<unsigned char>(count)); })) {
                         return;
                     }
                     a.Library(result, status);
                 }});
    r.push_back({"GET",
                 "/v1/reader/message",
                 false,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     char gbk[256] = {};
                     short code = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] { code = TQGetMessage(gbk, sizeof gbk); })) {
                         return;
                     }
                     a.Library(code, status);
                     a.http = 200;  // asking for the message always works
                     a.body["message_gbk_hex"] = Hex(gbk, strnlen(gbk, sizeof gbk));
                 }});
    r.push_back({"GET",
                 "/v1/events",
                 false,
                 {},
                 [](Api&, const Caller&, const json&, const std::string&, Answer&) {}});
    return r;
}

}  // namespace tq::bridge
