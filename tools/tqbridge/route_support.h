#pragma once
// What the bridge's routes share: a route and its answer, the checks of a
// request body's fields, and running a call on the worker against the reader
// or the card. Only the route files and api.cpp include it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "api.h"
#include "record_views.h"
#include "status.h"

namespace tq::bridge {

using nlohmann::json;
using tool::LibStatus;

LibStatus Status();

// The answer of a library call: its result, status and message.
struct Answer {
    int http = 200;
    json body = json::object();
    std::string etag;  // the version of the card content answered, when there is one

    void Library(int result, const LibStatus& status);
};

struct Api::Route {
    const char* method;
    const char* path;
    bool writes;                   // changes the card or the reader: not for read-only origins
    std::set<std::string> fields;  // the body's known fields (empty: no body)
    std::function<void(Api&, const Caller&, const json&, const std::string&, Answer&)> run;
};

// A text for a card field: valid UTF-8 that GBK can write, at most `bytes`
// bytes in GBK.
std::optional<std::string> CardText(const json& doc, const std::string& key, std::size_t bytes,
                                    std::string& error);
std::optional<unsigned> Unsigned(const json& doc, const std::string& key, unsigned max,
                                 std::string& error);

// Whether an If-Match header admits the version `tag` ("" when the image or
// card has none). No header admits everything.
bool IfMatchAdmits(const std::string& header, const std::string& tag);

// "0000001234": the card number of a serial.
std::string CardNumber(unsigned serial);
// A fixed-width GBK field of the library, in UTF-8.
std::string Text(const char* field, std::size_t width);

// The Chinese of a refused input, saying as much as the English.
std::string InputErrorZh(const std::string& english);
void BadInput(Answer& a, const std::string& error);
void Precondition(Answer& a, const std::string& english, const std::string& chinese);
// The 412 of a card write refused because the card on the reader is not the
// version its If-Match names; `undone` says what was not done ("nothing
// written"), `undoneZh` the same in Chinese ("未写入").
void StaleIfMatch(Answer& a, const std::string& undone, const std::string& undoneZh);

// True, with the busy answer, when the worker did not run the call.
bool Busy(Worker::Outcome outcome, Answer& a);
// Runs `call` on the worker and takes the library's status right after it;
// false, with the busy answer, when the call could not run.
bool OnWorker(Api& api, Answer& a, LibStatus& status, const std::function<void()>& call);
// Runs `call` on the worker against the card on the reader: for a writer on
// the writers' image (loaded when it is missing or of another card), for a
// read-only caller on a read of its own, after which the writers' image is
// put back. `load` receives the status of the read (the call runs only when
// it is 0), `tag` the version answered, `status` the library's status after
// the call.
bool OnCard(Api& api, bool writer, Answer& a, LibStatus& status, short& load,
            const std::function<void()>& call);

// A record call's answer: 0 or -1, with the library's status beside it.
void RecordAnswer(Answer& a, short result, const LibStatus& status);
// The answer of a card write: the library's result, and what reading the
// card back found. Done only when the card reads back as meant.
void WrittenAnswer(Answer& a, short result, const LibStatus& status, const json& written);

}  // namespace tq::bridge
