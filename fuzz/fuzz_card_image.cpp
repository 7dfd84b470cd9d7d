// Random 1024-byte cards, half of them with a genuine header, some with the
// other proofs fixed up so that the checks further in are reached. A card
// read must refuse or load the card within the image's limits; every getter,
// the data area and the three record exports must then keep to their
// results and their buffers; and a card that loaded and may be written must
// read back, after TQWriteCard, exactly as the image held it.

#include <fuzzer/FuzzedDataProvider.h>
#include <tqcardreader.h>

#include <cstdint>
#include <cstring>

#include "api/card_access.h"
#include "api/context.h"
#include "card/card_format.h"
#include "card/data1_writer.h"
#include "card/issuing.h"
#include "crypto/checksum.h"
#include "fuzz_checks.h"
#include "fuzz_link.h"

namespace tq::fuzz {
namespace {

// Shared by all inputs: the entry point refills reader.card each time, the exports reach it
// through BindLink, and the checks compare reader.card and reader.writes with values saved
// earlier.
CardLink reader;

// Sixteen characters, so Shape draws an index from 0 to 15; index 16 would be the terminating
// zero.
constexpr char kLetters[] = "ABCDEFGHSabcdghi";

// Shapes a random card so that more of the read's checks pass.
void Shape(FuzzedDataProvider& in, std::uint8_t* card) {
    // Each bit turns on one fix, except that 0x80 only matters with 0x01 and 0x20 is ignored when
    // 0x10 is set. An input of 1024 bytes or fewer is used up by the card, so flags is 0 and the
    // card stays as it came.
    const std::uint8_t flags = in.ConsumeIntegral<std::uint8_t>();
    const std::uint32_t serial = LoadU32(card);
    if ((flags & 0x01) != 0) {
        std::uint32_t low = serial - in.ConsumeIntegral<std::uint16_t>();
        std::uint32_t high = serial + in.ConsumeIntegral<std::uint16_t>();
        // Unsigned subtraction wraps: serial 5 less 10 gives 0xFFFFFFFB, above the serial, so the
        // range starts at 0 instead. The upper end is clamped in the same way.
        if (low > serial) {
            low = 0;
        }
        if (high < serial) {
            high = 0xFFFFFFFFu;
        }
        if ((flags & 0x80) != 0) {
            low = serial + 1;  // a genuine header for a range that misses the card
            // Serial 7 gives the range 8 to 8. For serial 0xFFFFFFFF low wraps to 0 and high takes
            // the serial, which keeps low no greater than high.
            high = low > serial ? low : serial;
        }
        issuing::IssueCardImage(card, low, high);
    }
    if ((flags & 0x02) != 0) {
        // The checksum of the four serial bytes sits behind the 16-bit length, so writing at
        // offset 2 leaves the length alone.
        StoreU32(TrailerKeyB(card, trailer::LengthAndCheck) + 2, CardChecksum(card, 4));
    }
    if ((flags & 0x04) != 0) {
        const std::uint16_t length = LoadU16(TrailerKeyB(card, trailer::LengthAndCheck));
        // The remainder keeps the length within 0 to kDataLengthMax: with a limit of 750, 751
        // becomes 0 and 800 becomes 49.
        StoreU16(TrailerKeyB(card, trailer::LengthAndCheck), length % (kDataLengthMax + 1));
    }
    if ((flags & 0x08) != 0) {
        SetTypeLetter(card,
                      static_cast<std::uint8_t>(kLetters[in.ConsumeIntegralInRange<int>(0, 15)]));
    }
    std::uint8_t area[kDataAreaCapacity] = {};
    if ((flags & 0x10) != 0) {
        // A data-1 record whose body checksum holds.
        StoreU16(TrailerKeyB(card, trailer::LengthAndCheck), kData1RecordBytes);
        CopyDataBlocksToArea(card, area, kData1RecordBytes);
        // Half of these records also get a right length and format marker; the others keep the
        // input's bytes there under a sealed checksum.
        if (in.ConsumeBool()) {
            StoreU32(area, kData1RecordBytes);
            area[kData1FormatMarkerOffset] = 1;
        }
        // Sealing follows the edits and precedes the copy back, so the card receives the sealed
        // record.
        data1::SealStoredRecord(area, kData1RecordBytes);
        CopyAreaToDataBlocks(area, kData1RecordBytes, card);
    } else if ((flags & 0x20) != 0) {
        // A stored person record whose checksum holds.
        StoreU16(TrailerKeyB(card, trailer::LengthAndCheck), kStoredPersonInfoBytes);
        CopyDataBlocksToArea(card, area, kStoredPersonInfoBytes);
        // The checksum goes at the front of the area and covers only the person record behind it,
        // not itself.
        StoreU32(area, CardChecksum(area + kStoredPersonChecksumBytes, kPersonInfoBytes));
        CopyAreaToDataBlocks(area, kStoredPersonInfoBytes, card);
    }
}

void CheckGetters(bool loaded) {
    const std::uint32_t writesBefore = reader.writes;
    Guarded<4> serial;
    Guarded<1> type;
    Guarded<11> password;
    Guarded<11> op;
    // A braced list is evaluated left to right, so the getters run in the order written.
    const short results[] = {
        TQGetSerial(reinterpret_cast<unsigned int*>(serial.data())),
        TQGetCardType(type.data()),
        TQGetPassword(reinterpret_cast<char*>(password.data())),
        TQGetPublishOperator(reinterpret_cast<char*>(op.data())),
    };
    for (short r : results) {
        Require(r == 0 || r == 3, "a getter on this reader gives 0 or the read's 3");
        if (loaded) {
            Require(r == 0, "a getter on a loaded image succeeds");
        }
    }
    if (loaded) {
        Require(reader.writes == writesBefore, "a loaded image answers without the reader");
        std::uint32_t value = 0;
        std::memcpy(&value, serial.data(), 4);
        Require(value == CurrentContext->Image.CardSerial, "TQGetSerial gives CardSerial");
        Require(CurrentContext->Image.PublishOperator[11] == 0,
                "TQGetPublishOperator drops the operator's twelfth byte");
    }
    Require(serial.TailIntact() && type.TailIntact() && password.TailIntact() && op.TailIntact(),
            "getters stay in their buffers");
}

void CheckDataArea(FuzzedDataProvider& in) {
    std::uint8_t destination[kDataAreaCapacity + 16];
    std::memset(destination, 0xA5, sizeof destination);
    std::uint16_t length = in.ConsumeIntegralInRange<std::uint16_t>(0, kDataAreaCapacity);
    // GetDataArea takes the buffer size in length and replaces it with DataLength, so the size is
    // saved for the comparison below.
    const std::uint16_t capacity = length;
    const std::int16_t r = GetDataArea(*CurrentContext, length, destination);
    if (r == 0 || r == 9) {
        Require(length == CurrentContext->Image.DataLength, "GetDataArea reports DataLength");
        Require((r == 9) == (capacity < length), "GetDataArea refuses only a small buffer");
        // With 279 bytes of data, a capacity of 300 must leave everything from byte 279 on
        // untouched, and a capacity of 100 must give 9 and leave the whole buffer untouched.
        for (std::size_t i = (r == 0 ? length : 0); i < sizeof destination; ++i) {
            Require(destination[i] == 0xA5, "GetDataArea copies DataLength bytes at most");
        }
    } else {
        Require(r == 3, "GetDataArea's read gives 3 on this link");
    }
}

void CheckRecords() {
    Guarded<kPersonInfoBytes> person;
    CheckRecord(TQGetCardPersonInfo(person.data()), "TQGetCardPersonInfo gives 0 or -1");
    Require(person.TailIntact(), "person record stays in 206 bytes");
    Guarded<kCardHeadBytes> head;
    const short h = TQGetCardHead(head.data());
    CheckRecord(h, "TQGetCardHead gives 0 or -1");
    // Only the head must stay untouched on failure; the person and data-1 buffers are checked just
    // for writes past their end.
    Require(head.TailIntact() && (h == 0 || head.Untouched()), "head written only on success");
    Guarded<kData1RecordBytes> data1;
    const short d = TQGetCardData1(data1.data());
    CheckRecord(d, "TQGetCardData1 gives 0 or -1");
    Require(data1.TailIntact(), "data-1 record stays in 279 bytes");
    // This runs on failure too, because the record must then still carry its frame, with ErrorFlag
    // set to 1.
    CheckData1(d, data1.data());
}

// A loaded image written back reads back as it was.
void CheckRoundTrip(const std::uint8_t* before) {
    // A copy, not a reference: a successful write empties the context's image, and the read back
    // fills it again.
    const CardImage image = CurrentContext->Image;
    std::uint8_t letter = 0;
    const bool writable = LetterForCode(image.CardType, kTypeForWriteCard, &letter);
    const short w = TQWriteCard();
    // Tested before the letter, so an image with neither data nor a letter must give 6, not 8.
    if (image.DataLength == 0) {
        Require(w == 6, "an image without data is not written");
        return;
    }
    if (!writable) {
        Require(w == 8, "a type without a letter is not written");
        Require(std::memcmp(reader.card, before, 1024) == 0, "a refused write leaves the card");
        return;
    }
    Require(w == 0, "a writable image is written");
    Require(std::memcmp(reader.card, before, 16) == 0, "block 0 is never written");
    Require(std::memcmp(TrailerKeyB(reader.card, trailer::HeaderLow),
                        TrailerKeyB(before, trailer::HeaderLow), 6) == 0 &&
                std::memcmp(TrailerKeyB(reader.card, trailer::HeaderHigh),
                            TrailerKeyB(before, trailer::HeaderHigh), 6) == 0,
            "the header is carried over");
    // The read back replaces the context's image, so this comes after the comparisons of the raw
    // card.
    RequireReadsBack(image, image.CardSerial);
}

}  // namespace
}  // namespace tq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tq;
    using namespace tq::fuzz;
    FuzzedDataProvider in(data, size);
    reader.Reset();
    reader.present = true;
    // A short input fills only the front of the card; zeros behind it keep bytes of an earlier
    // input out, so a finding replays.
    std::memset(reader.card, 0, sizeof reader.card);
    in.ConsumeData(reader.card, sizeof reader.card);
    Shape(in, reader.card);
    std::uint8_t before[1024];
    // Taken after Shape, so it holds the card exactly as TQReadCard will see it.
    std::memcpy(before, reader.card, sizeof before);

    // One connected context serves every input (its header cipher is costly
    // to key); each input starts it from an empty image.
    if (CurrentContext == nullptr) {
        BindLink(reader);
        Require(TQOpen(1, 9600) == 1, "a module that answers opens");
    }
    // Otherwise the getters could answer from the image an earlier input left behind.
    CurrentContext->Image = CardImage{};

    const short r = TQReadCard();
    Require(r == 0 || r == 3, "a read of a present card loads it or refuses it");
    const CardImage& image = CurrentContext->Image;
    Require(image.DataLength <= kDataLengthMax, "DataLength never exceeds 750");
    if (r != 0) {
        Require(image.CardSerial == 0 && image.DataLength == 0, "a refused card loads nothing");
    } else if (image.CardType == 0) {
        Require(image.DataLength == 0, "a type-0 card carries no data");
    }
    // An image with serial 0 looks the same as an empty one, so a card with that serial does not
    // count as loaded even when its read gives 0.
    const bool loaded = r == 0 && image.CardSerial != 0;
    CheckGetters(loaded);
    CheckDataArea(in);
    CheckRecords();
    if (loaded) {
        // Last, because it writes to the card and replaces the image the other checks rely on.
        CheckRoundTrip(before);
    }
    return 0;
}
