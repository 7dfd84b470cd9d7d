// The trailers, straight on the card: its type and password, and clearing it.

#include "route_support.h"

#include <tqcardreader.h>

#include <cstring>

namespace tq::bridge {

std::vector<Api::Route> Api::TrailerRoutes() {
    std::vector<Route> r;
    r.push_back({"GET",
                 "/v1/card/trailer",
                 false,
                 {},
                 [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
                     unsigned char type = 0;
                     char password[TQ_PASSWORD_SIZE] = {};
                     short result = 0;
                     LibStatus status;
                     if (!OnWorker(api, a, status, [&] {
                             result = TQReadCardType(&type);
                             if (result == 0 && caller.password) {
                                 result = TQReadCardPassword(password);
                             }
                         })) {
                         return;
                     }
                     a.Library(result, status);
                     if (result == 0) {
                         a.body["type"] = type;
                         a.body["password"] = caller.password
                                                  ? json(Text(password, sizeof password))
                                                  : json(nullptr);
                         a.body["password_masked"] = !caller.password;
                     }
                 }});
    r.push_back({"PUT",
                 "/v1/card/trailer",
                 true,
                 {"type", "password"},
                 [](Api& api, const Caller& caller, const json& b, const std::string&, Answer& a) {
                     std::string error;
                     const std::optional<unsigned> type = Unsigned(b, "type", 255, error);
                     const std::optional<std::string> password =
                         error.empty() ? CardText(b, "password", tool::kPasswordTrailerBytes, error)
                                       : std::nullopt;
                     if (!error.empty()) {
                         return BadInput(a, error);
                     }
                     if (!type && !b.contains("password")) {
                         return BadInput(
                             a, "give type, password or both (the other keeps the card's)");
                     }
                     short result = 0;
                     LibStatus status;
                     bool stale = false;
                     json written = nullptr;
                     if (Busy(api.Exec([&] {
                             if (!caller.ifMatch.empty()) {
                                 std::string number, tag;
                                 result = api.LoadCard(number, tag);
                                 stale = result == 0 && !IfMatchAdmits(caller.ifMatch, tag);
                                 if (result != 0 || stale) {
                                     status = Status();
                                     api.RestoreImage();
                                     return;
                                 }
                             }
                             // The field not given keeps what the card holds.
                             unsigned char newType = static_cast<unsigned char>(type.value_or(0));
                             char buffer[TQ_PASSWORD_SIZE] = {};
                             if (!type) {
                                 result = TQReadCardType(&newType);
                             }
                             if (result == 0 && b.contains("password")) {
                                 std::memcpy(buffer, password->data(), password->size());
                             } else if (result == 0) {
                                 result = TQReadCardPassword(buffer);
                             }
                             if (result != 0) {
                                 status = Status();
                                 return;
                             }
                             result = TQWriteCardTypeAndPassword(newType, buffer);
                             status = Status();
                             unsigned char backType = 0;
                             char back[TQ_PASSWORD_SIZE] = {};
                             if (TQReadCardType(&backType) == 0 && TQReadCardPassword(back) == 0) {
                                 written = backType == newType &&
                                           std::memcmp(back, buffer, sizeof back) == 0;
                             }
                             api.RestoreImage();
                         }),
                              a)) {
                         return;
                     }
                     if (stale) {
                         return StaleIfMatch(a, "nothing written", "未写入");
                     }
                     if (result != 0 && written.is_null()) {
                         a.Library(result, status);
                         return;
                     }
                     WrittenAnswer(a, result, status, written);
                 }});
    r.push_back({"POST",
                 "/v1/card/clear",
                 true,
                 {},
                 [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
                     short result = 0;
                     LibStatus status;
                     bool stale = false;
                     if (Busy(api.Exec([&] {
                             if (!caller.ifMatch.empty()) {
                                 std::string number, tag;
                                 stale = api.LoadCard(number, tag) != 0 ||
                                         !IfMatchAdmits(caller.ifMatch, tag);
                                 if (stale) {
                                     api.RestoreImage();
                                     return;
                                 }
                             }
                             result = TQClearCard();
                             status = Status();
                             api.RestoreImage();
                         }),
                              a)) {
                         return;
                     }
                     if (stale) {
                         return StaleIfMatch(a, "nothing cleared", "未清除");
                     }
                     a.Library(result, status);
                 }});
    return r;
}

}  // namespace tq::bridge
