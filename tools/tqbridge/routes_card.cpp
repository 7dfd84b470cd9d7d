// The card image: reading the card into it, its fields, writing it back, the
// card number, waiting for a card, and the whole card's block map.

#include "route_support.h"

#include <tqcardreader.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "card/data_record.h"
#include "card/layout.h"
#include "card_analysis.h"
#include "link/reader.h"
#include "link/transfers.h"

namespace tq::bridge {
namespace {

// The longest a /v1/card/wait request may hold on; a larger timeout is lowered to it. The 60 also
// stands as plain text in that route's error message and in the matching pattern of InputErrorZh,
// so all three have to change together.
constexpr unsigned kMaxWaitSeconds = 60;

// The first pair with the name wins. A bare name counts as "1", so "removed" and "removed=1" read
// alike, while "removed=" and an absent name both give "". Values come back as they stand in the
// query, with no percent-decoding.
std::string QueryValue(const std::string& query, const std::string& name) {
    std::size_t at = 0;
    while (at <= query.size()) {
        // For the last pair find gives npos, which min turns into the query's length; the step
        // past it then ends the loop. "timeout=5&removed" is cut into [0, 9) and [10, 17), after
        // which `at` is 18, beyond the size of 17.
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        // Without a "=" eq is npos, and substr(0, npos) is the whole pair, so a bare name is
        // compared too.
        if (pair.substr(0, eq) == name) {
            return eq == std::string::npos ? "1" : pair.substr(eq + 1);
        }
        at = end + 1;
    }
    return "";
}

// The words that end up in the "roles" lists of /v1/card/blocks, so changing one changes what
// clients receive. The switch has no default, which lets a compiler warn when a role is added
// without a name; Plain and any unmatched value end in "plain".
const char* RoleName(tool::ByteRole role) {
    using tool::ByteRole;
    switch (role) {
        case ByteRole::Serial:
            return "serial";
        case ByteRole::KeyA:
            return "key-a";
        case ByteRole::Access:
            return "access";
        case ByteRole::TypeLetter:
            return "type-letter";
        case ByteRole::Header:
            return "header";
        case ByteRole::Length:
            return "length";
        case ByteRole::SerialCheck:
            return "serial-check";
        case ByteRole::Operator:
            return "operator";
        case ByteRole::Password:
            return "password";
        case ByteRole::UnusedKeyB:
            return "unused-key-b";
        case ByteRole::Data:
            return "data";
        case ByteRole::Unused:
            return "unused";
        case ByteRole::Plain:
            break;
    }
    return "plain";
}

// Adds the card's fields to an answer that already holds the library's result and status. It is
// meant for values the getters have filled, so the caller first checks that both the read and the
// getters gave 0.
void PutCardFields(Answer& a, int result, unsigned serial, unsigned type, const char* password,
                   const char* op, bool showPassword) {
    a.body["serial"] = serial;
    char number[16];
    std::snprintf(number, sizeof number, "%010u", serial);
    a.body["card_number"] = number;
    a.body["type"] = type;
    std::uint8_t letter = 0;
    // The type code is always answered as a number; the letter is null when LetterForCode finds
    // none for it, so a client must be ready for a card without a letter.
    a.body["letter"] = LetterForCode(static_cast<std::uint8_t>(type), kTypeForWriteCard, &letter)
                           ? json(std::string(1, static_cast<char>(letter)))
                           : json(nullptr);
    a.body["operator"] = Text(op, TQ_OPERATOR_SIZE);
    // A caller without the password right gets null together with password_masked true, which
    // tells a withheld password from an empty one.
    a.body["password"] = showPassword ? json(Text(password, TQ_PASSWORD_SIZE)) : json(nullptr);
    a.body["password_masked"] = !showPassword;
    (void)result;
}

}  // namespace

// Builds the table of card routes. Apart from the wait, each handler hands its reader work to the
// worker through Exec and captures its locals by reference, then shapes the answer from them once
// Busy has said the call ran. A writer works on the shared api.image_; a read-only caller has its
// own read, followed by RestoreImage.
std::vector<Api::Route> Api::CardRoutes() {
    std::vector<Route> r;
    r.push_back({"POST",
                 "/v1/card/read",
                 false,
                 {},
                 [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
                     const bool writer = caller.access == Access::Write;
                     short result = 0;
                     LibStatus status;
                     // The read, the status and the change to the shared image are one worker
                     // call, so no other worker call comes between them. The status is taken
                     // straight after the read, before RestoreImage can use the library again.
                     if (Busy(api.Exec([&] {
                             std::string number;
                             result = api.LoadCard(number, a.etag);
                             status = Status();
                             if (!writer) {
                                 api.RestoreImage();
                             } else if (result == 0) {
                                 // A writer's read replaces the shared image, so edits not yet
                                 // written are dropped. After a failed read the image is emptied
                                 // instead, and later edits or writes answer 409 until a read
                                 // succeeds.
                                 api.image_ = Api::Image::Read(number, a.etag);
                             } else {
                                 api.image_ = Api::Image{};
                             }
                         }),
                              a)) {
                         return;
                     }
                     a.Library(result, status);
                     // A failed read has no card content to name, so no version goes out with the
                     // error.
                     if (result != 0) {
                         a.etag.clear();
                     }
                 }});
    r.push_back({"GET",
                 "/v1/card/fields",
                 false,
                 {},
                 [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
                     unsigned serial = 0;
                     unsigned char type = 0;
                     char password[TQ_PASSWORD_SIZE] = {};
                     char op[TQ_OPERATOR_SIZE] = {};
                     short result = 0;
                     short load = 0;
                     LibStatus status;
                     CardHead head{};
                     // OnCard runs the getters only when its read gave 0. Each getter runs only if
                     // the one before it gave 0, so `result` and the status both belong to the
                     // first refusal, or to the last getter when all went well.
                     if (!OnCard(api, caller.access == Access::Write, a, status, load, [&] {
                             // First, so that the status answered is the getters' below.
                             TQGetCardHead(&head);
                             result = TQGetSerial(&serial);
                             if (result == 0) {
                                 result = TQGetCardType(&type);
                             }
                             // Without the password right the library is not even asked; the
                             // buffer keeps its zeros and PutCardFields answers null.
                             if (result == 0 && caller.password) {
                                 result = TQGetPassword(password);
                             }
                             if (result == 0) {
                                 result = TQGetPublishOperator(op);
                             }
                         })) {
                         return;
                     }
                     // After a failed read the getters did not run and `result` is still 0, so the
                     // read's own code has to be the one answered.
                     a.Library(load != 0 ? load : result, status);
                     if (load == 0 && result == 0) {
                         PutCardFields(a, result, serial, type, password, op, caller.password);
                         // Which record the data area holds, so that the page need not guess.
                         a.body["record"] = DataRecordName(DataRecordForReads(type, head));
                     } else {
                         a.etag.clear();
                     }
                 }});
    // Changes the image only; the card stays as it is until POST /v1/card/write. Each accepted
    // value is set in the library and also noted in api.image_, because the write reads the card
    // afresh and has to apply the edits again on top of that read.
    r.push_back(
        {"PUT",
         "/v1/card/fields",
         true,
         {"type", "password", "operator"},
         [](Api& api, const Caller& caller, const json& b, const std::string&, Answer& a) {
             std::string error;
             // Unsigned gives nullopt both for an absent field and for a bad one, so only `error`
             // tells them apart. The later checks are skipped once it is set, which keeps the
             // first message. The limit of 255 lets the value fit the unsigned char given to
             // TQSetCardType.
             const std::optional<unsigned> type = Unsigned(b, "type", 255, error);
             const std::optional<std::string> password =
                 error.empty() ? CardText(b, "password", tool::kPasswordImageBytes, error)
                               : std::nullopt;
             const std::optional<std::string> op =
                 error.empty() ? CardText(b, "operator", tool::kOperatorBytes, error)
                               : std::nullopt;
             if (!error.empty()) {
                 return BadInput(a, error);
             }
             if (b.empty()) {
                 // InputErrorZh finds the Chinese by matching this whole sentence, so a new
                 // wording needs its pattern changed as well.
                 return BadInput(a, "give at least one of type, password, operator");
             }
             short result = 0;
             LibStatus status;
             bool noImage = false;
             bool stale = false;
             if (Busy(api.Exec([&] {
                     Api::Image& image = api.image_;
                     // The image and If-Match are checked on the worker, right before the edits,
                     // so no other worker call can change the image in between. Both refusals
                     // leave before the status is taken, and their answers do not use it.
                     if (!image.loaded) {
                         noImage = true;
                         return;
                     }
                     if (!IfMatchAdmits(caller.ifMatch, image.tag)) {
                         stale = true;
                         return;
                     }
                     if (type) {
                         result = TQSetCardType(static_cast<unsigned char>(*type));
                         if (result == 0) {
                             image.type = static_cast<unsigned char>(*type);
                         }
                     }
                     // CardText gives "" for an absent field, so the body itself is asked:
                     // "password": "" sets an empty password, while a body without the field
                     // leaves the old one alone.
                     if (result == 0 && b.contains("password")) {
                         result = TQSetPassword(password->c_str());
                         if (result == 0) {
                             image.password = *password;
                         }
                     }
                     // The setters stop at the first refusal and nothing is rolled back: if the
                     // type is taken and the password refused, the new type stays in the image and
                     // the operator is not tried.
                     if (result == 0 && b.contains("operator")) {
                         result = TQSetPublishOperator(op->c_str());
                         if (result == 0) {
                             image.op = *op;
                         }
                     }
                     status = Status();
                     // The tag is worked out anew even after a refusal, since an earlier field may
                     // have gone in. image.base stays as it was; the write needs it to recognise
                     // the card as it was read. The new tag is what the client's next If-Match has
                     // to name.
                     image.tag = api.ImageTag(image.number);
                     a.etag = image.tag;
                 }),
                      a)) {
                 return;
             }
             if (noImage) {
                 a.http = 409;
                 a.body = {{"error", "no card image: read the card first (POST /v1/card/read)"},
                           {"error_zh", "没有卡数据，请先读卡"}};
                 return;
             }
             if (stale) {
                 return Precondition(a,
                                     "the card image is not the one of If-Match any more: read "
                                     "the card again",
                                     "卡数据已变化，请重新读卡");
             }
             a.Library(result, status);
         }});
    r.push_back(
        {"POST",
         "/v1/card/write",
         true,
         {},
         [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
             // Why the write was turned down before TQWriteCard. The worker call only records the
             // reason, and the switch after it makes the answer: 409 for NoImage, 412 for the
             // others.
             enum class Refusal { None, NoImage, Stale, OtherCard, Changed };
             Refusal refusal = Refusal::None;
             short load = 0;
             short result = 0;
             LibStatus status;
             json written = nullptr;  // what the read-back found: true, false, or not known
             if (Busy(api.Exec([&] {
                     Api::Image& image = api.image_;
                     if (!image.loaded) {
                         refusal = Refusal::NoImage;
                         return;
                     }
                     // If-Match is held against the edited image's tag, not against the card. A
                     // stale caller leaves the image and its edits untouched.
                     if (!IfMatchAdmits(caller.ifMatch, image.tag)) {
                         refusal = Refusal::Stale;
                         return;
                     }
                     // The image goes only onto the card it was read from, in
                     // the state it was read in: read it now (the edits are
                     // applied again on that read).
                     const std::string expected = image.tag;
                     // Suppose the card was read as A and edited to B: base is A, tag is B. This
                     // read must give the same number and A again; only then are the edits applied
                     // and the card written, and the read-back is expected to give B.
                     std::string number, tag;
                     load = api.LoadCard(number, tag);
                     if (load != 0) {
                         status = Status();
                         // The image is emptied, edits included, so the next write answers 409
                         // until the card has been read again.
                         image = Api::Image{};
                         return;
                     }
                     if (number != image.number) {
                         refusal = Refusal::OtherCard;
                         image = Api::Image{};
                         return;
                     }
                     if (tag != image.base) {
                         refusal = Refusal::Changed;
                         // The same card with other content: that content becomes the image and
                         // the pending edits are dropped, so they cannot be laid over data the
                         // client has not seen.
                         image = Api::Image::Read(number, tag);
                         return;
                     }
                     api.ApplyEdits();
                     result = TQWriteCard();
                     // Taken before the read-back, whose LoadCard would otherwise leave its own
                     // status in place of the write's.
                     status = Status();
                     std::string backNumber, back;
                     // `written` stays null here. WrittenAnswer then gives 502 if the write itself
                     // reported 0, and otherwise the HTTP code that goes with the library's
                     // status.
                     if (api.LoadCard(backNumber, back) != 0 || backNumber != number) {
                         image = Api::Image{};
                         return;  // the card left: what it holds now is not known
                     }
                     // The order of the tests matters: with no edits pending, expected and tag are
                     // equal, and an unchanged card must count as written. Content that is neither
                     // the old nor the expected one gives null, as after a write that got only
                     // partly through.
                     written = back == expected ? json(true)
                               : back == tag    ? json(false)
                                                : json(nullptr);
                     a.etag = back;
                     // Kept aside because the next line makes the image what the card now holds,
                     // without edits.
                     const Api::Image kept = image;
                     image = Api::Image::Read(number, back);
                     if (written == json(false) && result != 0) {
                         // Nothing reached the card: the edits stay for another try.
                         image = kept;
                         // The read-back loaded the card's old content, so the edits have to be
                         // set in the library again to match the restored image.
                         api.ApplyEdits();
                     }
                 }),
                      a)) {
                 return;
             }
             switch (refusal) {
                 case Refusal::NoImage:
                     a.http = 409;
                     a.body = {{"error", "no card image: read the card first (POST /v1/card/read)"},
                               {"error_zh", "没有卡数据，请先读卡"}};
                     return;
                 case Refusal::Stale:
                     return Precondition(a,
                                         "the card image is not the one of If-Match any more: "
                                         "nothing written",
                                         "卡数据已变化，未写入");
                 case Refusal::OtherCard:
                     return Precondition(a,
                                         "another card is on the reader than the one read: "
                                         "nothing written",
                                         "卡已更换，未写入");
                 case Refusal::Changed:
                     return Precondition(a,
                                         "the card changed since it was read: nothing written; "
                                         "read it again",
                                         "卡上数据已变化，未写入，请重新读卡");
                 case Refusal::None:
                     break;
             }
             // TQWriteCard was not reached, so "written" is a plain false here and not the null of
             // an unknown outcome.
             if (load != 0) {
                 a.Library(load, status);
                 a.body["written"] = false;
                 return;
             }
             // What was read back outweighs the result: a write that reported an error still
             // answers 200 when the card holds the expected content.
             WrittenAnswer(a, result, status, written);
         }});
    r.push_back({"GET",
                 "/v1/card/number",
                 false,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string&, Answer& a) {
                     char number[TQ_CARD_NUMBER_SIZE] = {};
                     short result = 0;
                     LibStatus status;
                     // Asks the reader directly and leaves api.image_ alone, so the route needs no
                     // earlier read and is the same for writers and read-only callers.
                     if (!OnWorker(api, a, status, [&] { result = TQReadCardNo(number); })) {
                         return;
                     }
                     a.Library(result, status);
                     if (result == 0) {
                         // strnlen stops at the buffer's end, so a number that fills it without a
                         // terminator is still read within bounds.
                         a.body["card_number"] =
                             std::string(number, strnlen(number, sizeof number));
                     }
                 }});
    // Waits on the event state and not on the worker, so a long wait does not keep card calls from
    // running. It answers at once when the wanted state already holds, and running out of time is
    // an ordinary 200 answer with the event "timeout".
    r.push_back({"GET",
                 "/v1/card/wait",
                 false,
                 {},
                 [](Api& api, const Caller&, const json&, const std::string& q, Answer& a) {
                     const std::string removedText = QueryValue(q, "removed");
                     const bool removed = removedText == "1" || removedText == "true";
                     const std::string timeoutText = QueryValue(q, "timeout");
                     unsigned seconds = 30;
                     if (!timeoutText.empty()) {
                         // At most three digits, which also keeps stoul far from overflow. "90"
                         // passes and becomes 60, "0" looks once without waiting, and "-1" and
                         // "1000" are refused; an absent or empty value keeps the 30 seconds.
                         if (timeoutText.size() > 3 ||
                             timeoutText.find_first_not_of("0123456789") != std::string::npos) {
                             return BadInput(a, "timeout must be whole seconds, 0 to 60");
                         }
                         seconds = std::min<unsigned>(std::stoul(timeoutText), kMaxWaitSeconds);
                     }
                     // A fixed end on the steady clock: events that do not bring the wanted state
                     // cannot lengthen the wait, and neither can a change of the system time.
                     const auto deadline =
                         std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
                     ReaderState st = api.events_.State();
                     // The id comes from the same State() result that the loop tests first, so an
                     // event arriving between that look and the wait still counts as later than
                     // `seen`.
                     std::uint64_t seen = st.lastId;
                     while (true) {
                         if (!removed && st.card) {
                             a.body = {{"event", "card-placed"}, {"card_number", st.number}};
                             return;
                         }
                         if (removed && !st.card) {
                             a.body = {{"event", "card-removed"}};
                             return;
                         }
                         const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now());
                         // Checked after the state, so a card that arrives at the last moment is
                         // still reported. Closed events end the wait early with the same
                         // "timeout" answer.
                         if (left.count() <= 0 || api.events_.Closed()) {
                             a.body = {{"event", "timeout"}};
                             return;
                         }
                         // An event only wakes the loop; the state fetched below decides. An empty
                         // type means that no event came, and then `seen` must stay where it was.
                         const Event e = api.events_.WaitAfter(seen, left);
                         if (!e.type.empty()) {
                             seen = e.id;
                         }
                         st = api.events_.State();
                     }
                 }});
    // A writer reads the whole card over a link of its own and leaves a copy in the blocks
    // members; a read-only caller gets that copy only while the card's number and version both
    // still match it.
    r.push_back({"GET",
                 "/v1/card/blocks",
                 false,
                 {},
                 [](Api& api, const Caller& caller, const json&, const std::string&, Answer& a) {
                     std::vector<std::uint8_t> image(kCardImageBufferBytes);
                     ReaderResult read = reader_result::NoLink;
                     bool opened = false;
                     bool fromSnapshot = false;
                     const bool writer = caller.access == Access::Write;
                     if (Busy(api.Exec([&] {
                             if (!writer) {
                                 // A read-only caller may not reopen the reader: the map
                                 // a writer read, while the card still is in that state.
                                 std::string number, tag;
                                 // No link is opened on this path; the flag only lets a matching
                                 // copy pass the check on `opened` further down.
                                 opened = true;
                                 if (api.LoadCard(number, tag) == 0 &&
                                     number == api.blocksNumber_ && tag == api.blocksTag_) {
                                     std::memcpy(image.data(), api.blocksCard_.data(),
                                                 api.blocksCard_.size());
                                     read = reader_result::Success;
                                     fromSnapshot = true;
                                     a.etag = tag;
                                 }
                                 api.RestoreImage();
                                 return;
                             }
                             // `read` keeps its NoLink when the link cannot be opened, so the
                             // snapshot below is skipped.
                             opened = api.WithOwnLink([&] { read = ReadWholeCard(image.data()); });
                             std::string number, tag;
                             // The number and version are read after the map and stored with it as
                             // the key for read-only callers. If this read fails, the writer still
                             // gets the map but without a version, and the earlier copy stays.
                             if (read == reader_result::Success && api.LoadCard(number, tag) == 0) {
                                 api.blocksNumber_ = number;
                                 api.blocksTag_ = tag;
                                 api.blocksCard_.assign(image.begin(), image.begin() + 1024);
                                 a.etag = tag;
                             }
                         }),
                              a)) {
                         return;
                     }
                     // Tested before the general failure check, because a read-only caller without
                     // a matching copy has tried no whole-card read and needs its own explanation.
                     if (!writer && !fromSnapshot) {
                         a.http = 409;
                         a.body = {{"error",
                                    "no block map of the card as it is now: a read-only origin "
                                    "may not reopen the reader, and the map is read by the "
                                    "counter page or a token holder"},
                                   {"error_zh", "暂无此卡当前的块图"}};
                         return;
                     }
                     if (!opened || read != reader_result::Success) {
                         // 503 when the port did not open, 409 when it did but the card could not
                         // be read through; reader_result gives the exact code in both cases.
                         a.http = opened ? 409 : 503;
                         a.body = {
                             {"error", opened ? "the whole-card read failed: is a card on the "
                                                "reader?"
                                              : "the port could not be opened"},
                             {"error_zh", opened ? "读整卡失败" : "端口无法打开"},
                             {"reader_result", read}};
                         return;
                     }
                     tool::CardBytes card{};
                     std::memcpy(card.data(), image.data(), card.size());
                     // A card never gives its key A back; the read got through
                     // with the deployment's, so that is what the trailers hold.
                     PutSectorKeyA(card.data());
                     // Runs after the keys are filled in, so that the analysis and the JSON show
                     // the same bytes.
                     const tool::DumpAnalysis analysis = tool::AnalyseDump(card);
                     a.body = tool::DumpToJson(card, analysis, caller.password);
                     // The roles are added by index, which relies on DumpToJson listing the blocks
                     // in the order of analysis.blocks. Each list has one name per entry of the
                     // block's roles.
                     for (std::size_t i = 0; i < analysis.blocks.size(); ++i) {
                         json roles = json::array();
                         for (tool::ByteRole role : analysis.blocks[i].roles) {
                             roles.push_back(RoleName(role));
                         }
                         a.body["blocks"][i]["roles"] = roles;
                     }
                 }});
    return r;
}

}  // namespace tq::bridge
