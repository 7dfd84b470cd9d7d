// What a host hands the library: random CardStruct contents, texts with and
// without terminators (in buffers exactly as long as the library may read),
// random type codes and port numbers, in random order, against a module
// holding a genuine card. Every export must keep to its results, read and
// write no byte beyond its buffers, and what a setter or a write reports as
// done must be what the image or the card then holds.

#include <fuzzer/FuzzedDataProvider.h>
#include <tqcardreader.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "api/context.h"
#include "card/card_format.h"
#include "card/issuing.h"
#include "crypto/checksum.h"
#include "fuzz_checks.h"
#include "fuzz_link.h"

namespace tq::fuzz {
namespace {

// The one link the library talks through in every step, so a step can compare the card's bytes
// with what an export reported. The entry function copies the genuine card in before each input,
// and no input sees what an earlier one wrote.
CardLink reader;

// Built once, before the first input, and only copied from afterwards. The order counts: the blank
// card is made first, then issued, and only then is its sector 2 changed.
struct GenuineCard {
    std::uint8_t bytes[1024] = {};
    GenuineCard() {
        issuing::BlankCard(0x01020304, bytes);
        issuing::IssueCardImage(bytes, 0x01000000, 0x01FFFFFF);
        // Sector 2 as a written card holds it, so that any type letter the
        // host writes keeps the card genuine.
        std::uint8_t* lengthAndCheck = bytes + 16 * trailer::LengthAndCheck + kTrailerKeyB;
        // Two bytes of length and four of checksum fill the six bytes from key B on. The length is
        // 0, and the checksum is taken over the first four card bytes, which the link also gives
        // out as the serial.
        StoreU16(lengthAndCheck, 0);
        StoreU32(lengthAndCheck + 2, CardChecksum(bytes, 4));
    }
};
const GenuineCard kGenuine;

// A host text: `length` bytes, zero-terminated or not. An unterminated text
// is at least `width` bytes long, as far as the setter may read.
struct HostText {
    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;
};

// The buffer ends exactly where the setter must stop, so one byte read too many leaves the
// allocation. With `width` 10 and a drawn length of 3, a terminated text takes 4 bytes, while an
// unterminated one is raised to 10.
HostText MakeText(FuzzedDataProvider& in, std::size_t width) {
    HostText text;
    const bool terminated = in.ConsumeBool();
    std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    if (!terminated && length < width) {
        length = width;
    }
    text.bytes.reset(new char[terminated ? length + 1 : length]);
    // ConsumeData delivers fewer bytes once the input runs low; the fill keeps the rest defined
    // and non-zero.
    std::memset(text.bytes.get(), 'x', length);
    in.ConsumeData(text.bytes.get(), length);
    if (terminated) {
        text.bytes[length] = '\0';
    }
    // An upper bound only: the random bytes may hold a zero earlier, which is where Expected
    // stops.
    text.length = length;
    return text;
}

// strncpy of `width` bytes, for the expected field.
void Expected(const HostText& text, std::size_t width, char* out) {
    std::memset(out, 0, width);
    // The length is tested before the byte is read, as an unterminated text has nothing behind its
    // last byte.
    for (std::size_t i = 0; i < width && i < text.length && text.bytes[i] != '\0'; ++i) {
        out[i] = text.bytes[i];
    }
}

constexpr std::uint8_t kUsefulTypes[] = {2, 5, 6, 7, 8, 9, 106, 107, 108, 109, 1, 15, 0, 11};

std::uint8_t TypeCode(FuzzedDataProvider& in) {
    // Half of the draws come from the list, since a code drawn from all 256 values would rarely be
    // one of its 14.
    if (in.ConsumeBool()) {
        return kUsefulTypes[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kUsefulTypes - 1)];
    }
    return in.ConsumeIntegral<std::uint8_t>();
}

// The PersonInfoRecord a stored CardStruct must come back as.
void ExpectedPerson(const std::uint8_t* cardStruct, std::uint8_t* record) {
    std::memset(record, 0, kPersonInfoBytes);
    const std::uint8_t type = cardStruct[0];
    const std::uint8_t* person = cardStruct + kCardStructPersonOffset;
    if (StoresPersonRecord(type)) {
        for (const RecordText& field : kPersonTexts) {
            // Stopping at width - 1 keeps the last byte of each field zero, so a text that fills
            // its field loses its last byte. Bytes after the first zero are not expected back.
            for (int i = 0; i < field.width - 1 && person[field.offset + i] != 0; ++i) {
                record[field.offset + i] = person[field.offset + i];
            }
        }
        std::memcpy(record + kPersonValuesOffset, person + kPersonValuesOffset,
                    kPersonValuesAndNumberBytes);
    } else {
        std::memcpy(record + kPersonValuesOffset, person + kPersonValuesOffset, kPersonValuesBytes);
    }
}

void SetCardStructStep(FuzzedDataProvider& in) {
    std::unique_ptr<std::uint8_t[]> cardStruct(new std::uint8_t[kCardStructBytes]);
    std::memset(cardStruct.get(), 0, kCardStructBytes);
    in.ConsumeData(cardStruct.get(), kCardStructBytes);
    // Set after the random bytes, which would otherwise overwrite the chosen code.
    cardStruct[0] = TypeCode(in);
    const short r = TQSetCardStruct(cardStruct.get());
    CheckRecord(r, "TQSetCardStruct gives 0 or -1");
    // A refusal is accepted for any type; the checks below say only what a success must mean.
    if (r != 0) {
        return;
    }
    const std::uint8_t type = cardStruct[0];
    Require(StoresPersonRecord(type) || StoresPersonValues(type),
            "only types with a stored form are written");
    Require(CurrentContext->Image.CardSerial == 0, "a stored record empties the image");
    std::uint8_t expected[kPersonInfoBytes];
    ExpectedPerson(cardStruct.get(), expected);
    // Exactly the record's size on the heap, so that a longer write leaves the allocation.
    std::unique_ptr<std::uint8_t[]> record(new std::uint8_t[kPersonInfoBytes]);
    Require(TQGetCardPersonInfo(record.get()) == 0, "a stored record reads back");
    Require(std::memcmp(record.get(), expected, kPersonInfoBytes) == 0,
            "the record reads back as the CardStruct gave it");
}

void WriteTypeAndPasswordStep(FuzzedDataProvider& in) {
    std::unique_ptr<char[]> password(new char[11]);
    std::memset(password.get(), 0, 11);
    in.ConsumeData(password.get(), 11);
    const std::uint8_t type = TypeCode(in);
    // The whole card is copied before the call, because a refused write must leave all 1024 bytes
    // as they were, not just the two fields.
    std::uint8_t before[1024];
    std::memcpy(before, reader.card, sizeof before);
    const bool connected = Connected();
    const short r = TQWriteCardTypeAndPassword(type, password.get());
    CheckStatus(r, OneOf(r, {0, 1, 8}), "TQWriteCardTypeAndPassword status on this link");
    if (r == 0) {
        Require(connected, "trailer writes need an open port");
        std::uint8_t letter = 0;
        // Decoded straight from the link's bytes, so the check does not depend on what the library
        // believes it wrote.
        const CardFields fields = DecodeCardFields(reader.card, nullptr);
        Require(LetterForCode(type, kTypeForWriteTypeAndPassword, &letter) &&
                    fields.TypeLetter == letter,
                "the type letter is written");
        // The last of the six key B bytes in the PasswordHigh trailer must be zero whatever the
        // host's eleven bytes were.
        Require(std::memcmp(fields.Password, password.get(), sizeof fields.Password) == 0 &&
                    TrailerKeyB(reader.card, trailer::PasswordHigh)[5] == 0,
                "the password is written");
    } else {
        Require(std::memcmp(reader.card, before, sizeof before) == 0,
                "a refused trailer write changes nothing");
    }
}

void Getters() {
    const bool connected = Connected();
    std::unique_ptr<unsigned int> serial(new unsigned int(0));
    std::unique_ptr<unsigned char> type(new unsigned char(0));
    std::unique_ptr<char[]> password(new char[11]);
    std::unique_ptr<char[]> op(new char[11]);
    std::unique_ptr<char[]> number(new char[11]);
    // Elements of a braced list are evaluated from left to right, so the four getters run in this
    // order and the later ones meet the state the earlier ones left.
    const short results[] = {TQGetSerial(serial.get()), TQGetCardType(type.get()),
                             TQGetPassword(password.get()), TQGetPublishOperator(op.get())};
    for (short r : results) {
        CheckStatus(r, ReadStatusOk(r, connected), "getter status");
    }
    const short n = TQReadCardNo(number.get());
    // The link answers every well-formed request and its card stays present, so an open port
    // leaves no excuse for a failure here.
    CheckStatus(n, connected ? OneOf(n, {0}) : OneOf(n, {1}), "TQReadCardNo status");
    const short t = TQReadCardType(type.get());
    CheckStatus(t, OneOf(t, {0, 1, 3}), "TQReadCardType status");
    const short p = TQReadCardPassword(password.get());
    CheckStatus(p, connected ? OneOf(p, {0}) : OneOf(p, {1}), "TQReadCardPassword status");
}

void Records() {
    std::unique_ptr<std::uint8_t[]> person(new std::uint8_t[kPersonInfoBytes]);
    std::unique_ptr<std::uint8_t[]> head(new std::uint8_t[kCardHeadBytes]);
    std::unique_ptr<std::uint8_t[]> data1(new std::uint8_t[kData1RecordBytes]);
    CheckRecord(TQGetCardPersonInfo(person.get()), "TQGetCardPersonInfo gives 0 or -1");
    CheckRecord(TQGetCardHead(head.get()), "TQGetCardHead gives 0 or -1");
    const short d = TQGetCardData1(data1.get());
    CheckRecord(d, "TQGetCardData1 gives 0 or -1");
    // Without a context only the result range is checked.
    if (CurrentContext != nullptr) {
        CheckData1(d, data1.get());
    }
}

void Step(FuzzedDataProvider& in) {
    // Taken before the call, because opening and closing change it and the status must fit the
    // state the call started from.
    const bool connected = Connected();
    switch (in.ConsumeIntegralInRange<int>(0, 12)) {
        case 0: {
            const std::uint8_t type = TypeCode(in);
            const short r = TQSetCardType(type);
            CheckStatus(r, OneOf(r, {0, 6}), "TQSetCardType status");
            if (r == 0) {
                Require(CurrentContext->Image.CardType == type, "TQSetCardType stores the code");
            }
            break;
        }
        case 1: {
            const HostText text = MakeText(in, 10);
            const short r = TQSetPassword(text.bytes.get());
            CheckStatus(r, OneOf(r, {0, 6}), "TQSetPassword status");
            if (r == 0) {
                char expected[11];
                Expected(text, 10, expected);
                expected[10] = '\0';
                // All 11 bytes are compared, padding included: the text "abc" must leave those
                // three letters and eight zeros.
                Require(std::memcmp(CurrentContext->Image.Password, expected, 11) == 0,
                        "TQSetPassword keeps ten bytes and a zero");
            }
            break;
        }
        case 2: {
            const HostText text = MakeText(in, 11);
            const short r = TQSetPublishOperator(text.bytes.get());
            CheckStatus(r, OneOf(r, {0, 6}), "TQSetPublishOperator status");
            if (r == 0) {
                char expected[12];
                Expected(text, 11, expected);
                expected[11] = '\0';
                Require(std::memcmp(CurrentContext->Image.PublishOperator, expected, 12) == 0,
                        "TQSetPublishOperator keeps eleven bytes and a zero");
            }
            break;
        }
        case 3:
            SetCardStructStep(in);
            break;
        case 4:
            WriteTypeAndPasswordStep(in);
            break;
        case 5: {
            // Copied before the write, so the card is compared with what the host had set even if
            // the write changes the context's image. Without a context an empty image stands in.
            const CardImage image = CurrentContext != nullptr ? CurrentContext->Image : CardImage{};
            const short r = TQWriteCard();
            CheckStatus(r, OneOf(r, {0, 1, 6, 8}), "TQWriteCard status on this link");
            if (r == 0) {
                RequireReadsBack(image, LoadU32(reader.card));
            }
            break;
        }
        case 6: {
            const short r = TQReadCard();
            CheckStatus(r, connected ? OneOf(r, {0}) : OneOf(r, {1}), "TQReadCard status");
            break;
        }
        case 7:
            Getters();
            break;
        case 8: {
            const short r = TQClearCard();
            CheckStatus(r, OneOf(r, {0, 1, 4}), "TQClearCard status on this link");
            break;
        }
        case 9:
            Records();
            break;
        case 10: {
            // Values on both sides of the limits 1 and 256, which a random 16-bit port would
            // seldom hit; half of the time such a random port replaces them.
            static constexpr std::uint16_t kPorts[] = {0, 1, 2, 255, 256, 257, 1000, 65535};
            std::uint16_t port = kPorts[in.ConsumeIntegralInRange<std::size_t>(0, 7)];
            if (in.ConsumeBool()) {
                port = in.ConsumeIntegral<std::uint16_t>();
            }
            const short r = TQOpen(port, in.ConsumeIntegral<std::uint32_t>());
            // The conditional gives the expected result: ports 0, 1 and 256 must return 1, port
            // 257 must return -1.
            Require(r == ((port >= 1 && port <= 256) || port == 0 ? 1 : -1),
                    "TQOpen opens ports 1..256 and port 0 without a port");
            // This holds for a refused port too: after port 257 there is still a new context with
            // no card in it.
            Require(CurrentContext != nullptr && CurrentContext->Image.CardSerial == 0,
                    "TQOpen leaves a new, empty context");
            break;
        }
        case 11:
            // May run with no context open. The steps after it then call the exports without one,
            // until a later TQOpen.
            TQClose();
            Require(CurrentContext == nullptr, "TQClose leaves no context");
            break;
        default: {
            const short r = TQBeep(in.ConsumeIntegral<std::uint8_t>());
            CheckStatus(r, connected ? OneOf(r, {0}) : OneOf(r, {0, 1}), "TQBeep status");
            break;
        }
    }
}

}  // namespace
}  // namespace tq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq::fuzz;
    // The provider takes numbers and choices from the end of the input and byte strings from its
    // front.
    FuzzedDataProvider in(data, size);
    ResetLibrary();
    reader.Reset();
    reader.present = true;
    // Reset empties only the answer queue, so the card's bytes have to be restored separately.
    std::memcpy(reader.card, kGenuine.bytes, sizeof reader.card);
    BindLink(reader);
    Require(TQOpen(1, 9600) == 1, "a module that answers opens");
    // An exhausted provider returns the lowest value of each range, so going on would only repeat
    // case 0.
    for (int step = 0; step < 24 && in.remaining_bytes() > 0; ++step) {
        Step(in);
    }
    // Drops the context and the link, so the next input starts from nothing.
    ResetLibrary();
    return 0;
}
