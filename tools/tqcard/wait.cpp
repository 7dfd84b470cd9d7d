// tqcard wait: poll the card number until a card is placed, or taken off.

#include <tqcardreader.h>

#include <chrono>
#include <thread>

#include "command_support.h"
#include "field_commands.h"
#include "terminal.h"
#include "text_format.h"

namespace tq::tool {
namespace {

using Clock = std::chrono::steady_clock;

// Often enough to notice a card at once, rarely enough to leave the reader
// time for anything else on the line.
constexpr auto kPollInterval = std::chrono::milliseconds(250);
// While no card is there, every this many polls the trailer type read checks
// that the reader still answers (a failed card-number read cannot tell).
constexpr int kReaderCheckEvery = 8;

enum class Seen { Card, NoCard, ReaderGone };

// What a failed card-number read meant, asked through the trailer type.
Seen AskReader() {
    unsigned char type = 0;
    TQReadCardType(&type);
    const LibStatus status = QueryStatus();
    if (status.code == TQ_STATUS_CARD_NOT_READY) {
        return Seen::NoCard;
    }
    if (status.code == TQ_STATUS_PORT_CONFLICT || status.code == TQ_STATUS_READER_ERROR) {
        return Seen::ReaderGone;
    }
    return Seen::Card;  // read, or refused: either way a card answered
}

}  // namespace

int RunWait(Session&, Output& out, const WaitArgs& args) {
    const Clock::time_point start = Clock::now();
    auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    ProgressLine progress(args.removed ? "waiting for the card to be taken off"
                                       : "waiting for a card");
    for (int poll = 0;; ++poll) {
        const Clock::time_point pollStart = Clock::now();
        char number[TQ_CARD_NUMBER_SIZE] = {};
        const bool numberRead = TQReadCardNo(number) == 0;
        Seen seen = numberRead ? Seen::Card : Seen::NoCard;
        if (!numberRead && (args.removed || poll % kReaderCheckEvery == 0)) {
            seen = AskReader();  // a card that arrives now is read by the next poll
        }
        if (seen == Seen::ReaderGone) {
            const LibStatus status = QueryStatus();
            out.Status(status.code, status.message);
            return out.Fail("the reader stopped answering while waiting: " + Describe(status));
        }
        const bool done = args.removed ? seen == Seen::NoCard : numberRead;
        if (done) {
            out.Field("event", args.removed ? "removed" : "placed", "event",
                      args.removed ? "card taken off" : "card placed");
            if (!args.removed) {
                out.Field("card_number", std::string(number, kCardNumberDigits), "card number");
            }
            out.Field("waited_ms", elapsedMs(), "waited", Format("%.1f s", elapsedMs() / 1000.0));
            // The status of the read that saw it (no card: status 4, as it should be).
            const LibStatus status = QueryStatus();
            if (out.Json()) {
                out.Doc()["status"] = status.code;
                out.Doc()["message"] = status.message;
            }
            return out.Finish(kExitOk);
        }
        if (args.timeout && elapsedMs() >= *args.timeout * 1000.0) {
            out.Field("timed_out", true, "timed out",
                      Format("after %.1f s: ", *args.timeout) +
                          (args.removed ? "the card is still on the reader"
                                        : "no card was placed on the reader"));
            return out.Finish(kExitTimeout);
        }
        const auto spent = Clock::now() - pollStart;
        if (spent < kPollInterval) {
            std::this_thread::sleep_for(kPollInterval - spent);
        }
    }
}

}  // namespace tq::tool
