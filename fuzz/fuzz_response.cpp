// Random bytes from the reader: every command the library sends, the
// whole-card read and the chunk acknowledgements get answers made by the
// fuzzer, from well-formed frames with one field changed to plain noise,
// and the frame checks, the retried transfers and the exports above them
// must keep to their results and leave the buffers as they promise.

#include <fuzzer/FuzzedDataProvider.h>
#include <tqcardreader.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "api/context.h"
#include "fuzz_checks.h"
#include "fuzz_link.h"
#include "link/transfers.h"

namespace tq::fuzz {
namespace {

// Answers each request from the fuzzer's bytes.
class ScriptLink : public QueueLink {
  public:
    // Points at the provider on the entry function's stack, so it is valid only while that input
    // runs. It must be set before the first request, as Respond reads it unasked.
    FuzzedDataProvider* source = nullptr;

    // Queues fuzzer bytes without a request, for the receive routines alone.
    void Inject() {
        const std::size_t n = source->ConsumeIntegralInRange<std::size_t>(0, 1100);
        std::uint8_t bytes[1100];
        // Only the bytes really delivered are pushed; the rest of the array was never set.
        const std::size_t got = source->ConsumeData(bytes, n);
        Push(bytes, got);
    }

  protected:
    std::uint32_t Respond(const std::uint8_t* request, std::uint16_t length) override {
        if (source->remaining_bytes() == 0) {
            return length;  // written; the reader stays silent
        }
        // One byte decides the whole answer. The low three bits choose its shape, and the bits
        // 0x10 to 0x80 each spoil one field on their own: 0xA2 sends a frame of normal shape with
        // a drawn command byte and a wrong check.
        const std::uint8_t mode = source->ConsumeIntegral<std::uint8_t>();
        switch (mode & 7) {
            case 0:  // the write fails or comes out short
                // Nothing is queued in this case, so the library has only the bad count to go by.
                return (mode & 8) != 0 && length > 0 ? length - 1u : 0u;
            case 1:
                Inject();
                return length;
            default:
                break;
        }
        const std::uint8_t cmd = length >= 3 ? request[2] : 0;
        std::uint16_t frameLength = ResponseLengthFor(cmd);
        // Five bytes are the smallest frame: start, station, command, status and check, with no
        // data.
        if (frameLength == 0) {
            frameLength = 5;
        }
        std::uint8_t frame[1100] = {};
        frame[0] = kFrameStart;
        frame[1] = (mode & 0x10) != 0 ? source->ConsumeIntegral<std::uint8_t>() : Station;
        frame[2] = (mode & 0x20) != 0 ? source->ConsumeIntegral<std::uint8_t>() : cmd;
        frame[3] = (mode & 0x40) != 0 ? source->ConsumeIntegral<std::uint8_t>() : 0xF0;
        // The frame was zeroed, so data that the input cannot supply goes out as zeros and the
        // frame keeps its length.
        source->ConsumeData(frame + 4, frameLength - 5u);
        // Covers command, status and data, leaving out start, station and the check itself. A
        // frame of 21 bytes with 16 of data takes the XOR of 18 bytes.
        frame[frameLength - 1] = XorOfBytes(frame + 2, frameLength - 3u);
        if ((mode & 0x80) != 0) {
            // The set low bit makes the operand non-zero, so the check is wrong for every drawn
            // byte, even 0.
            frame[frameLength - 1] ^= source->ConsumeIntegral<std::uint8_t>() | 1u;
        }
        std::size_t sent = frameLength;
        std::uint8_t filler[40] = {};
        std::size_t fill = 0;
        // Drawn once for both shapes that use it; shape 4 sends it before the frame and shape 5
        // after it.
        if ((mode & 7) == 4 || (mode & 7) == 5) {
            fill = source->ConsumeData(filler, source->ConsumeIntegralInRange<std::size_t>(1, 40));
        }
        switch (mode & 7) {
            case 3:  // cut short
                // The range includes both ends: 0 sends nothing, and the full length sends the
                // frame whole.
                sent = source->ConsumeIntegralInRange<std::size_t>(0, frameLength);
                break;
            case 4:  // noise first
                Push(filler, fill);
                break;
            default:
                break;
        }
        Push(frame, sent);
        if ((mode & 7) == 5) {  // bytes beyond the frame
            Push(filler, fill);
        }
        return length;
    }
};

// Shared by all steps. Its queue and settings are set anew for each input, but its write counter
// runs on.
ScriptLink reader;

// Frame exchanges need the port entry at CurrentPort; without it they give -3.
bool ResultFits(ReaderResult r) {
    return CurrentPortHandle() == kNoPort ? r == -3 : (r >= 0 && r <= 255);
}

// Out of line, so that its per-byte loop stays out of the coverage traced.
[[gnu::noinline]] bool AllZero(const std::uint8_t* bytes, std::size_t from, std::size_t to) {
    // An empty range passes, so a start at or beyond the end counts as zero.
    for (std::size_t i = from; i < to; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Every row of the command set that one frame exchange carries, sent as the
// reader methods send theirs, so that a new row is answered here unasked.
constexpr std::size_t kExchangeRowCount = [] {
    // The array's size has to be a constant, so the rows are counted in a pass of their own before
    // they are collected.
    std::size_t n = 0;
    for (const tq::ReaderCommand& row : kReaderCommands) {
        n += FitsOneExchange(row) ? 1 : 0;
    }
    return n;
}();
constexpr auto kExchangeRows = [] {
    std::array<const tq::ReaderCommand*, kExchangeRowCount> rows{};
    std::size_t n = 0;
    for (const tq::ReaderCommand& row : kReaderCommands) {
        // The same test as in the count, so every slot gets a row and no null pointer is left.
        if (FitsOneExchange(row)) {
            rows[n++] = &row;
        }
    }
    return rows;
}();

// The methods that do more than send their row: the key type goes first.
using KeyedCommand = ReaderResult (CRW_TK5::*)(std::uint8_t*);
// ReaderCommand checks both against the Authenticate row, whose answer length tells where the
// zeros must begin.
constexpr KeyedCommand kKeyedCommands[] = {&CRW_TK5::AuthKeyA, &CRW_TK5::AuthKeyB};

using Transfer = ReaderResult (*)(std::uint8_t*);
// `dataBytes` is how much of the buffer a success may fill; everything behind it must be zero. A
// block write has 0, since its answer brings no data.
struct TransferCase {
    Transfer run;
    std::uint16_t dataBytes;
};
constexpr TransferCase kTransfers[] = {
    {&ReadBlockRetried, 16}, {&WriteBlockRetried, 0}, {&ReadSerialRetried, 4}};

// Sends one command and checks the result and the buffer. The function's name hides the type of
// the same name, which is why the type is written with its namespace here.
void ReaderCommand(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
        // The two commands that bring their own cleared buffer.
        const ReaderResult r = in.ConsumeBool() ? reader.ProbeReader() : reader.CmdE6();
        Require(ResultFits(r), "an exchange gives -3, a frame error or a status byte");
        return;
    }
    // One index runs over two lists laid end to end. Picks 0 and 1 are the keyed methods, and pick
    // 5 is kExchangeRows[3].
    const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(
        0, std::size(kKeyedCommands) + kExchangeRows.size() - 1);
    const bool keyed = pick < std::size(kKeyedCommands);
    const tq::ReaderCommand& row = keyed ? CommandRow(command::Authenticate)
                                         : *kExchangeRows[pick - std::size(kKeyedCommands)];
    std::uint8_t buffer[kFrameBufferSize] = {};
    // ReadSerial sends the buffer's text: give it one now and then.
    in.ConsumeData(buffer, in.ConsumeIntegralInRange<std::size_t>(0, 20));
    const ReaderResult r =
        keyed ? (reader.*kKeyedCommands[pick])(buffer) : reader.Send(row, buffer);
    Require(ResultFits(r), "an exchange gives -3, a frame error or a status byte");
    // Without a port nothing is sent and the buffer is not cleared.
    Require(r == -3 || AllZero(buffer, row.answerBytes - kAnswerFrameOverhead, kFrameBufferSize),
            "after an exchange the buffer holds the response data, then zeros");
}

void RetriedTransfer(FuzzedDataProvider& in) {
    const TransferCase& c = kTransfers[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
    std::uint8_t buffer[kFrameBufferSize] = {};
    // Seventeen bytes hold the longest request of the three, a block number and 16 bytes to write.
    // The number is random, so blocks the card does not have are asked for too.
    in.ConsumeData(buffer, 17);
    std::uint8_t request[kFrameBufferSize];
    // Each retry has to send the same request again, so the whole buffer is kept to show that a
    // failed attempt's answer did not stay in it.
    std::memcpy(request, buffer, sizeof request);
    const ReaderResult r = c.run(buffer);
    Require(ResultFits(r), "a retried transfer gives -3, a frame error or a status byte");
    if (r == 240) {
        Require(AllZero(buffer, c.dataBytes, kFrameBufferSize), "success leaves data, then zeros");
    } else {
        Require(std::memcmp(buffer, request, sizeof request) == 0,
                "a failed transfer leaves the caller's request");
    }
}

void WholeCardRead() {
    std::uint8_t image[kCardImageBufferBytes];
    // A non-zero fill shows whether the read clears the buffer itself; any byte it left alone
    // would still be 0xEE.
    std::memset(image, 0xEE, sizeof image);
    const ReaderResult r = ReadWholeCard(image);
    Require(r == 240 || r == 245 || r == 246, "whole-card read gives 240, 245 or 246");
    // Required after a failed read as well, so an overlong answer must not reach the bytes behind
    // the card.
    Require(AllZero(image, kCardBytes, sizeof image), "the spare image bytes stay zero");
    if (r == 245) {
        Require(AllZero(image, 0, sizeof image), "an unsent read leaves the image zero");
    }
}

void WholeCardWrite(FuzzedDataProvider& in) {
    std::uint8_t image[kCardImageBufferBytes] = {};
    in.ConsumeData(image, kCardBytes);
    // The counter is never set back, so only the difference belongs to this write; unsigned
    // arithmetic keeps it right across a wrap.
    const std::uint32_t before = reader.writes;
    const ReaderResult r = WriteWholeCard(image);
    Require(r == 240 || r == 245 || r == 246, "whole-card write gives 240, 245 or 246");
    // Three attempts per chunk at most, and nothing after a failed chunk.
    Require(reader.writes - before <= 3u * 16u, "at most 16 chunks are sent");
    // Each chunk needs at least one write, so success lies between 16 writes and the 48 that three
    // attempts per chunk allow.
    if (r == 240) {
        Require(reader.writes - before >= 16u, "a written card took all 16 chunks");
    }
}

void ReceiveDirect(FuzzedDataProvider& in) {
    // No request is sent here, so WritePort does not empty the queue, and the rest of an earlier
    // answer would come before the injected bytes.
    reader.Reset();
    reader.Inject();
    if (in.ConsumeBool()) {
        std::uint8_t image[kCardImageBufferBytes] = {};
        const ReaderResult r = ReceiveWholeCard(image);
        // Unlike a full exchange, a receive routine may not give -3, whether or not a port is
        // open.
        Require(r >= 0 && r <= 255, "whole-card receive gives a frame error or a status");
        Require(AllZero(image, kCardBytes, sizeof image), "the spare image bytes stay zero");
    } else {
        const ReaderResult r = ReceiveChunkAck();
        Require(r >= 0 && r <= 255, "chunk receive gives a frame error or a status");
    }
}

void Export(FuzzedDataProvider& in) {
    // Read before the export runs, because the export may open or lose the port.
    const bool connected = Connected();
    switch (in.ConsumeIntegralInRange<int>(0, 14)) {
        case 0: {
            // Port 0 gives a context without a port, so later steps can also meet the results for
            // a missing port. Port 1 may fail, as the probe gets a random answer.
            const short r = TQOpen(in.ConsumeBool() ? 1 : 0, 9600);
            Require(r == 1 || r == -1, "TQOpen gives 1 or -1");
            Require(CurrentContext != nullptr, "TQOpen leaves a context");
            break;
        }
        case 1: {
            const short r = TQBeep(in.ConsumeIntegralInRange<std::uint8_t>(0, 3));
            CheckStatus(r, OneOf(r, {0, 1, 2, 3, 4, 100}), "TQBeep gives a reader status");
            break;
        }
        case 2: {
            const short r = TQReadCard();
            CheckStatus(r, ReadStatusOk(r, connected), "TQReadCard status");
            // The entry function does not call TQOpen, so there may be no context at all. When
            // there is one, a failed read must empty it rather than keep the card read before.
            if (r != 0 && CurrentContext != nullptr) {
                Require(
                    CurrentContext->Image.CardSerial == 0 && CurrentContext->Image.DataLength == 0,
                    "a failed read leaves no card loaded");
            }
            break;
        }
        case 3: {
            const short r = TQWriteCard();
            CheckStatus(r, OneOf(r, {0, 1, 2, 3, 4, 6, 8, 100}), "TQWriteCard status");
            break;
        }
        case 4: {
            // The export is given 11 bytes; TailIntact shows a write behind them and Untouched
            // shows any write at all.
            Guarded<11> text;
            const short r = TQReadCardNo(reinterpret_cast<char*>(text.data()));
            CheckStatus(r, connected ? OneOf(r, {0, 4}) : OneOf(r, {0, 1, 2, 3, 4, 100}),
                        "TQReadCardNo status");
            Require(text.TailIntact(), "card number stays in 11 bytes");
            if (r == 0) {
                // The last byte is tested first, so strlen is sure to stop within the 11 bytes.
                Require(
                    text.data()[10] == 0 && std::strlen(reinterpret_cast<char*>(text.data())) == 10,
                    "card number is ten digits and a zero");
            } else {
                Require(text.Untouched(), "failed card number leaves the text");
            }
            break;
        }
        case 5: {
            Guarded<1> type;
            const short r = TQReadCardType(type.data());
            CheckStatus(r, OneOf(r, {0, 1, 2, 3, 4, 100}), "TQReadCardType status");
            Require(type.TailIntact() && (r == 0 || type.Untouched()),
                    "card type written only on success");
            break;
        }
        case 6: {
            Guarded<11> password;
            const short r = TQReadCardPassword(reinterpret_cast<char*>(password.data()));
            CheckStatus(r, OneOf(r, {0, 1, 2, 3, 4, 100}), "TQReadCardPassword status");
            // Only the length is checked: unlike the card number, the text may have changed after
            // a failure.
            Require(password.TailIntact(), "password stays in 11 bytes");
            break;
        }
        case 7: {
            char password[11];
            in.ConsumeData(password, sizeof password);
            const short r =
                TQWriteCardTypeAndPassword(in.ConsumeIntegral<std::uint8_t>(), password);
            CheckStatus(r, OneOf(r, {0, 1, 2, 3, 4, 8, 100}), "TQWriteCardTypeAndPassword status");
            break;
        }
        case 8: {
            const short r = TQClearCard();
            CheckStatus(r, OneOf(r, {0, 1, 2, 3, 4, 100}), "TQClearCard status");
            // With an open port the image must be empty whatever status the clear gave, so a
            // failed clear does not keep the old card.
            if (connected) {
                Require(CurrentContext->Image.CardSerial == 0, "a clear empties the image");
            }
            break;
        }
        case 9: {
            Guarded<4> serial;
            const short r = TQGetSerial(reinterpret_cast<unsigned int*>(serial.data()));
            CheckStatus(r, ReadStatusOk(r, connected), "TQGetSerial status");
            Require(serial.TailIntact() && (r == 0 || serial.Untouched()),
                    "serial written only on success");
            break;
        }
        case 10: {
            Guarded<11> op;
            const short r = TQGetPublishOperator(reinterpret_cast<char*>(op.data()));
            CheckStatus(r, ReadStatusOk(r, connected), "TQGetPublishOperator status");
            Require(op.TailIntact() && (r == 0 || op.Untouched()),
                    "operator written only on success");
            break;
        }
        case 11: {
            Guarded<kPersonInfoBytes> record;
            CheckRecord(TQGetCardPersonInfo(record.data()), "TQGetCardPersonInfo gives 0 or -1");
            // A failure may leave bytes in this record; only writing past its end is ruled out.
            Require(record.TailIntact(), "person record stays in 206 bytes");
            break;
        }
        case 12: {
            Guarded<24> head;
            const short r = TQGetCardHead(head.data());
            CheckRecord(r, "TQGetCardHead gives 0 or -1");
            Require(head.TailIntact() && (r == 0 || head.Untouched()),
                    "head written only on success");
            break;
        }
        case 13: {
            Guarded<kData1RecordBytes> record;
            const short r = TQGetCardData1(record.data());
            CheckRecord(r, "TQGetCardData1 gives 0 or -1");
            Require(record.TailIntact(), "data-1 record stays in 279 bytes");
            if (CurrentContext != nullptr) {
                CheckData1(r, record.data());
            }
            break;
        }
        default: {
            // The type code is the first random byte here, with no preference for the known codes.
            std::uint8_t cardStruct[kCardStructBytes] = {};
            in.ConsumeData(cardStruct, sizeof cardStruct);
            CheckRecord(TQSetCardStruct(cardStruct), "TQSetCardStruct gives 0 or -1");
            break;
        }
    }
}

}  // namespace
}  // namespace tq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq::fuzz;
    FuzzedDataProvider in(data, size);
    ResetLibrary();
    reader.Reset();
    // Set before the link is bound, so that any request the library sends from then on finds its
    // bytes.
    reader.source = &in;
    // Gives 0, 7, 14 or 21 bytes per read. 0 means no limit, and the others make the library put a
    // frame together from pieces.
    reader.readChunk = in.ConsumeIntegralInRange<std::size_t>(0, 3) * 7;
    reader.phantomInput = in.ConsumeBool();
    // A read that delivers bytes then claims three more than it copied, so the library's own count
    // runs ahead of the data.
    reader.overReport = in.ConsumeBool() ? 3 : 0;
    // Opens the port but no context, so the exports run without one until an Export step calls
    // TQOpen.
    BindLink(reader);

    for (int step = 0; step < 12 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
                ReaderCommand(in);
                break;
            case 1:
                RetriedTransfer(in);
                break;
            case 2:
                WholeCardRead();
                break;
            case 3:
                WholeCardWrite(in);
                break;
            case 4:
                ReceiveDirect(in);
                break;
            default:
                Export(in);
                break;
        }
    }
    // Runs while the provider still exists, since closing may still go through the link that
    // points at it.
    ResetLibrary();
    return 0;
}
