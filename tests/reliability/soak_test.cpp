// A bounded, seeded soak run: a random mix of every export against the
// simulated module, with random faults switched on and off. After every
// step the result must be one the export can give; whenever a write
// reports success, the card must read back exactly as written. The seed is
// printed; TQ_SOAK_SEED and TQ_SOAK_OPERATIONS repeat or lengthen a run.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>

#include "api/card_access.h"
#include "api/context.h"
#include "config/constants.h"
#include "reliability_support.h"

namespace tq::testing {
namespace {

// Unset and empty variables both give the fallback. Base 0 takes decimal, 0x-hex and leading-zero
// octal, so TQ_SOAK_SEED=0x10 and =16 repeat the same run; text without leading digits gives 0.
unsigned long EnvNumber(const char* name, unsigned long fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? std::strtoul(value, nullptr, 0) : fallback;
}

bool OneOf(int value, std::initializer_list<int> allowed) {
    for (int a : allowed) {
        if (a == value) {
            return true;
        }
    }
    return false;
}

// Faults a module may commit. Late answers are either within the polls or
// far beyond every retry, never in between, where a late answer to one
// request can pass for the answer to the next (the frames carry no
// sequence number, so no host could tell them apart).
const char* const kFaultItems[] = {
    "noanswer",   "late=700",    "late=15",    "station=2",  "badxor",  "echo=0x11", "status=241",
    "status=243", "status=0x20", "status=247", "truncate=3", "noise=3", "extra=4",
};
// ToggleFaults picks from this table with Pick(7) and from kFaultItems with Pick(13). Both sizes
// are written out there, so a new entry is not drawn until its number is raised, and a removed one
// would let the index run past the end.
const char* const kTargets[] = {"E3", "E4", "E5", "E7", "ED", "F2", "any"};
// The elements are single bytes, so sizeof kTypes in RunOne is also their number; a wider element
// type would break those picks.
const unsigned char kTypes[] = {1, 2, 4, 5, 6, 7, 8, 9, 15, 0, 106, 107, 108, 109, 110, 11, 3};

// Operations count calls, not steps: the four getters of one step add four. Calls made only to
// verify a write are left out, and an expected -1 without a context is not counted as a failure.
struct Tally {
    unsigned long operations = 0;
    unsigned long faults = 0;
    unsigned long failures = 0;
    unsigned long mismatches = 0;
    unsigned long verifiedWrites = 0;
};

class SoakTest : public SimTest {
  protected:
    std::mt19937 rng;
    Tally tally;
    unsigned long step = 0;
    // Stays set until a Quiesce at the end of a step finds the fault list empty, so steps in a
    // quiet spell skip that wait.
    bool faultsSinceQuiet = false;

    // Gives 0 to n - 1, so n must be at least 1; Chance(40) is true for 0 to 39. The random
    // choices of a run all come from rng through here, so adding, dropping or moving one call
    // changes what the same seed does from there on.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool Chance(int percent) { return Pick(100) < percent; }

    // The length runs from 0 to maxLength inclusive, and the characters from '!' to 'z' (33 + 89 =
    // 122), so a text never holds a space or a zero byte that would end it early.
    std::string RandomText(int maxLength) {
        std::string text(static_cast<std::size_t>(Pick(maxLength + 1)), ' ');
        for (char& ch : text) {
            ch = static_cast<char>('!' + Pick(90));
        }
        return text;
    }

    // A record text that may fill its whole field, without a terminator then
    // (strncpy would do the same, but GCC warns about it in optimised builds).
    static void FillField(char* field, std::size_t width, const std::string& text) {
        std::memset(field, 0, width);
        std::memcpy(field, text.data(), std::min(width, text.size()));
    }

    // Replaces whatever fault was active with none (40 %) or exactly one. The text is built from a
    // target, one kind of fault and perhaps a count, such as "F2:chunk=5:count=2" or
    // "E7:remove-after=3". The Quiesce comes first so that answers still owed under the old fault
    // do not run into the new one.
    void ToggleFaults() {
        Quiesce(sim);
        sim.ClearFaults();
        if (Chance(40)) {
            return;  // a quiet spell
        }
        std::string faultText = kTargets[Pick(7)];
        if (Chance(10)) {
            faultText += ":remove-after=" + std::to_string(1 + Pick(20));
        } else if (faultText == "F2" && Chance(40)) {
            faultText += ":chunk=" + std::to_string(Pick(16));
        } else {
            faultText += std::string(":") + kFaultItems[Pick(13)];
        }
        // The parser refuses remove-after together with any other item, so it gets no count. Of
        // the others, 40 % get none either and stay until the next toggle.
        if (Chance(60) && faultText.find("remove-after") == std::string::npos) {
            faultText += ":count=" + std::to_string(1 + Pick(3));
        }
        ASSERT_TRUE(sim.AddFault(faultText)) << faultText;
        ++tally.faults;
        faultsSinceQuiet = true;
    }

    // Judges a call that has already been made. Without a context the one valid result is -1,
    // whatever `allowed` says. Pass false for statusExport where the export's 0 or -1 is not also
    // the status kept in the context, as for the record getters and TQSetCardStruct.
    void Check(const char* what, short result, std::initializer_list<int> allowed,
               bool statusExport = true) {
        ++tally.operations;
        if (CurrentContext == nullptr) {
            EXPECT_EQ(result, -1) << what << " without a context, step " << step;
            return;
        }
        EXPECT_TRUE(OneOf(result, allowed)) << what << " gave " << result << ", step " << step;
        if (statusExport) {
            EXPECT_EQ(StatusNow(), result) << what << ": the context holds another status";
        }
        if (result != 0) {
            ++tally.failures;
        }
    }

    // Runs `verify` with the faults off and the card on the reader, then
    // puts the faults back as they were.
    template <typename Verify>
    void Verified(Verify verify) {
        // The list is copied only after the line is quiet, so a counted fault goes back with the
        // uses it has left, not with its first count. A verification therefore does not change how
        // long a fault lasts.
        Quiesce(sim);
        const std::vector<sim::Fault> faults = sim.Faults();
        sim.ClearFaults();
        // A remove-after fault can take the card away on the last request of a write that
        // succeeded. If reinserting fails, the assertion returns before the faults are put back,
        // which does no harm because a fatal failure ends the run.
        if (!sim.CardPresent()) {
            ASSERT_TRUE(sim.ReinsertCard());
        }
        ++tally.verifiedWrites;
        if (!verify()) {
            ++tally.mismatches;
            ADD_FAILURE() << "the card does not read back as written, step " << step;
        }
        for (const sim::Fault& f : faults) {
            sim.AddFault(f);
        }
    }

    // TQReadCard loads into the context's own image, so `written` must be a separate copy, or the
    // image would be compared with itself. The serial is checked against the inserted card's fixed
    // number, not against `written`.
    bool ReadsBackAs(const CardImage& written) {
        if (TQReadCard() != 0) {
            return false;
        }
        const CardImage& back = CurrentContext->Image;
        if (back.CardSerial != 0x01020304u || back.CardType != written.CardType) {
            return false;
        }
        if (written.CardType == 0) {
            return true;  // a type-0 card loads nothing more
        }
        // DataLength is compared before the data, so the last memcmp runs only when both lengths
        // agree; bytes beyond the length are not looked at.
        return std::memcmp(back.Password, written.Password, sizeof back.Password) == 0 &&
               std::memcmp(back.PublishOperator, written.PublishOperator,
                           sizeof back.PublishOperator) == 0 &&
               back.DataLength == written.DataLength &&
               std::memcmp(back.DataArea, written.DataArea, written.DataLength) == 0;
    }

    void RunOne();
};

// Makes one random step. Pick(20) gives each label 5 %, so reading and writing the whole card,
// with two labels each, get 10 %, and default stands for 19 alone. Most exports are called without
// a context too, since Check then demands -1; only code that dereferences the context is guarded.
void SoakTest::RunOne() {
    const bool haveContext = CurrentContext != nullptr;
    switch (Pick(20)) {
        case 0:
        case 1:
            Check("TQReadCard", TQReadCard(), {0, 3, 4});
            break;
        case 2: {
            unsigned int serial = 0;
            unsigned char type = 0;
            char password[11];
            char op[11];
            Check("TQGetSerial", TQGetSerial(&serial), {0, 3, 4});
            Check("TQGetCardType", TQGetCardType(&type), {0, 3, 4});
            Check("TQGetPassword", TQGetPassword(password), {0, 3, 4});
            Check("TQGetPublishOperator", TQGetPublishOperator(op), {0, 3, 4});
            break;
        }
        case 3:
            Check("TQSetCardType", TQSetCardType(kTypes[Pick(sizeof kTypes)]), {0, 6});
            break;
        case 4:
            // Lengths go up to 14, beyond the 11-byte buffers these texts are read into elsewhere,
            // so 6 is as valid an outcome here as 0.
            Check("TQSetPassword", TQSetPassword(RandomText(14).c_str()), {0, 6});
            Check("TQSetPublishOperator", TQSetPublishOperator(RandomText(14).c_str()), {0, 6});
            break;
        case 5:
            if (haveContext) {
                // The data area has no export of its own; the records reach it this way.
                const std::uint16_t length = static_cast<std::uint16_t>(1 + Pick(750));
                const Bytes data = Pattern(length, static_cast<std::uint8_t>(Pick(256)));
                Check("SetDataArea", SetDataArea(*CurrentContext, length, data.data()), {0, 6});
            }
            break;
        case 6:
        case 7: {
            // Copied before the write because the read-back replaces the context's image. Only a
            // result of 0 is verified: a write that failed midway may have left some sectors new
            // and others old.
            const CardImage image = haveContext ? CurrentContext->Image : CardImage{};
            const short r = TQWriteCard();
            Check("TQWriteCard", r, {0, 2, 3, 4, 6, 8, 100});
            if (r == 0) {
                Verified([&] { return ReadsBackAs(image); });
            }
            break;
        }
        case 8: {
            char number[11];
            Check("TQReadCardNo", TQReadCardNo(number), {0, 4});
            break;
        }
        case 9: {
            unsigned char type = 0;
            Check("TQReadCardType", TQReadCardType(&type), {0, 2, 3, 4, 100});
            break;
        }
        case 10: {
            char password[11];
            Check("TQReadCardPassword", TQReadCardPassword(password), {0, 2, 3, 4, 100});
            break;
        }
        case 11: {
            const unsigned char type = kTypes[Pick(sizeof kTypes)];
            char password[11];
            // These are raw bytes and may include zeros, so the read-back compares all 11 with
            // memcmp; a string comparison would stop at the first zero.
            for (char& ch : password) {
                ch = static_cast<char>(Pick(256));
            }
            const short r = TQWriteCardTypeAndPassword(type, password);
            Check("TQWriteCardTypeAndPassword", r, {0, 2, 3, 4, 8, 100});
            if (r == 0) {
                Verified([&] {
                    // 0xEE is not in kTypes, so a read that reports success without storing a type
                    // cannot pass for a match.
                    unsigned char back = 0xEE;
                    char stored[11];
                    return TQReadCardType(&back) == 0 && back == type &&
                           TQReadCardPassword(stored) == 0 &&
                           std::memcmp(stored, password, sizeof stored) == 0;
                });
            }
            break;
        }
        case 12: {
            const short r = TQClearCard();
            Check("TQClearCard", r, {0, 2, 3, 4, 100});
            if (r == 0) {
                Verified([&] {
                    unsigned char back = 0xEE;
                    char stored[11];
                    return TQReadCardType(&back) == 0 && back == 0 &&
                           TQReadCardPassword(stored) == 0 &&
                           std::memcmp(stored, config::DefaultPassword, 6) == 0;
                });
            }
            break;
        }
        case 13: {
            CardStruct s{};
            s.CardTypeCode = kTypes[Pick(sizeof kTypes)];
            FillField(s.Password, sizeof s.Password, RandomText(10));
            FillField(s.PublishOperator, sizeof s.PublishOperator, RandomText(11));
            FillField(s.PersonText1, sizeof s.PersonText1, RandomText(9));
            FillField(s.PersonText4, sizeof s.PersonText4, RandomText(31));
            // Eighths and quarters are exact in binary floating point (12345 / 8.0 is 1543.125),
            // which lets the read-back compare with != and no tolerance.
            s.PersonValue1 = Pick(100000) / 8.0;
            s.PersonValue2 = -Pick(1000) / 4.0;
            s.PersonNumber = Pick(1000000);
            const short r = TQSetCardStruct(&s);
            Check("TQSetCardStruct", r, {0, -1}, false);
            if (r == 0) {
                Verified([&] {
                    PersonInfoRecord back;
                    if (TQGetCardPersonInfo(&back) != 0 || back.PersonValue1 != s.PersonValue1 ||
                        back.PersonValue2 != s.PersonValue2) {
                        return false;
                    }
                    // The two values must come back for any type, but the number and the texts
                    // only for types 2 and 5; for the rest they must read as zero and empty. Texts
                    // are expected cut to 8 and 30 characters, so a longer one comes back as its
                    // beginning.
                    if (s.CardTypeCode != 2 && s.CardTypeCode != 5) {
                        return back.PersonNumber == 0 && back.PersonText1[0] == 0;
                    }
                    return back.PersonNumber == s.PersonNumber &&
                           std::string(back.PersonText1) ==
                               std::string(s.PersonText1, strnlen(s.PersonText1, 8)) &&
                           std::string(back.PersonText4) ==
                               std::string(s.PersonText4, strnlen(s.PersonText4, 30));
                });
            }
            break;
        }
        case 14: {
            PersonInfoRecord r;
            Check("TQGetCardPersonInfo", TQGetCardPersonInfo(&r), {0, -1}, false);
            break;
        }
        case 15: {
            CardHead head;
            Check("TQGetCardHead", TQGetCardHead(&head), {0, -1}, false);
            break;
        }
        case 16: {
            Data1Record d;
            const short r = TQGetCardData1(&d);
            Check("TQGetCardData1", r, {0, -1}, false);
            if (haveContext) {
                // The length must be filled in and the flag set even when the call gives -1.
                // EXPECT_EQ takes references; the unary plus passes a promoted copy of the field
                // instead.
                EXPECT_EQ(+d.RecordLength, 279u);
                EXPECT_EQ(+d.ErrorFlag, r == -1 ? 1u : 0u);
            }
            break;
        }
        case 17:
            Check("TQBeep", TQBeep(static_cast<unsigned char>(Pick(2))), {0, 2, 3, 4, 100});
            break;
        case 18: {
            // Only 30 % of these picks reopen the port, about 1.5 % of steps, so a spell without a
            // context lasts long enough for many exports to be tried.
            if (!Chance(30)) {
                char number[11];
                Check("TQReadCardNo", TQReadCardNo(number), {0, 4});
                break;
            }
            // Counted by hand rather than through Check, because TQOpen reports success as 1 and
            // is meant to work without a context. A fault may spoil its probe and give -1, yet a
            // context with an open port must exist afterwards.
            ++tally.operations;
            const short r = TQOpen(kPort, kBaud);
            EXPECT_TRUE(r == 1 || r == -1) << "TQOpen gave " << r;
            EXPECT_EQ(CurrentContext->PortOpen, 1) << "the port opened, the probe aside";
            tally.failures += r != 1 ? 1 : 0;
            break;
        }
        default:
            if (Chance(30)) {
                ++tally.operations;
                TQClose();
            } else if (!sim.CardPresent()) {
                ASSERT_TRUE(sim.ReinsertCard());
            }
            break;
    }
}

TEST_F(SoakTest, RandomMixUnderRandomFaults) {
    const unsigned long seed = EnvNumber("TQ_SOAK_SEED", 20241222);
    const unsigned long operations = EnvNumber("TQ_SOAK_OPERATIONS", 2000);
    std::printf("soak: seed %lu (repeat with TQ_SOAK_SEED=%lu), %lu operations\n", seed, seed,
                operations);
    rng.seed(static_cast<std::mt19937::result_type>(seed));
    CardRecipe recipe = GenuineCard();
    Insert(recipe);
    ASSERT_EQ(TQOpen(kPort, kBaud), 1);

    // The limit is on calls, so the last step can overshoot: at 1999 of 2000, the four getters end
    // at 2003. An ASSERT inside a helper returns only from that helper, hence the HasFatalFailure
    // test to end the run.
    while (tally.operations < operations && !HasFatalFailure()) {
        ++step;
        // Faults change about every eighth step on average, so one usually spans several calls.
        if (Chance(12)) {
            ToggleFaults();
        }
        RunOne();
        if (faultsSinceQuiet) {
            // Whatever a fault still owes the host arrives before the next step.
            Quiesce(sim);
            faultsSinceQuiet = !sim.Faults().empty();
        }
    }
    std::printf(
        "soak summary: seed %lu, operations %lu, faults injected %lu, failures seen %lu, "
        "writes verified %lu, data mismatches %lu\n",
        seed, tally.operations, tally.faults, tally.failures, tally.verifiedWrites,
        tally.mismatches);
    EXPECT_EQ(tally.mismatches, 0u);
}

}  // namespace
}  // namespace tq::testing
