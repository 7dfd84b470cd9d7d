// tq_make_card: writes a genuine 1024-byte card file of this build's
// deployment, for the binding tests to put on the simulator.
//
//   tq_make_card OUT [serial=N] [low=N] [high=N] [letter=C] [password=TEXT]
//                [operator=TEXT] [data1=T1|T2|...|T8] [head=N] [byte=N]
//
// Numbers are decimal or 0x-hex. data1= stores a data-1 record with the
// given texts (missing ones empty) as the card's data area.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "card/data1_writer.h"
#include "card_builder.h"

namespace {

// Turns key=value arguments into a card recipe and writes the card built from it to the file named
// first. Numbers and texts are checked while the arguments are read, and the serial's range and
// the data-1 record once all are known. The output is opened only after that, so a refused
// argument leaves an existing file untouched. The exit code is 2 for bad arguments, 1 for a file
// error and 0 on success.
bool ParseNumber(const std::string& text, unsigned long long limit, unsigned long long* out) {
    // `strtoull` would read an empty text as 0 and stop at its end, which the test below would
    // accept.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Refuses trailing characters, as in "12x". A number too large for the type comes back as the
    // largest value, which is above the limits used here.
    if (*end != '\0' || value > limit) {
        return false;
    }
    *out = value;
    return true;
}

std::vector<std::string> SplitBar(const std::string& text) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type bar = text.find('|', start);
        // For the last part `bar` is npos, and `substr` cuts the oversized length to what is left.
        // Empty parts are kept: "a||b" gives three, and an empty text gives one.
        parts.push_back(text.substr(start, bar - start));
        if (bar == std::string::npos) {
            return parts;
        }
        start = bar + 1;
    }
}

// Returns the exit code, so that a caller can report and leave in one statement.
int Usage(const char* why) {
    std::fprintf(stderr, "tq_make_card: %s\n", why);
    std::fprintf(stderr,
                 "usage: tq_make_card OUT [serial=N] [low=N] [high=N] [letter=C] "
                 "[password=TEXT] [operator=TEXT] [data1=T1|...|T8] [head=N] [byte=N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage("no output file");
    }
    tq::testing::CardRecipe recipe;
    bool withData1 = false;
    tq::data1::Data1Fields fields;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Splits at the first '=', so a value may itself contain one.
        const std::string::size_type eq = arg.find('=');
        if (eq == std::string::npos) {
            return Usage(("not key=value: " + arg).c_str());
        }
        const std::string key = arg.substr(0, eq);
        const std::string value = arg.substr(eq + 1);
        unsigned long long number = 0;
        if (key == "serial" || key == "low" || key == "high") {
            if (!ParseNumber(value, 0xFFFFFFFFull, &number)) {
                return Usage(("bad number: " + arg).c_str());
            }
            const auto u32 = static_cast<std::uint32_t>(number);
            (key == "serial" ? recipe.serial : key == "low" ? recipe.low : recipe.high) = u32;
        } else if (key == "letter" && value.size() == 1) {
            recipe.letter = value[0];
        } else if (key == "password" && value.size() <= 11) {
            recipe.password = value;
        } else if (key == "operator" && value.size() <= 12) {
            recipe.publishOperator = value;
        } else if (key == "data1") {
            const std::vector<std::string> texts = SplitBar(value);
            if (texts.size() > 8) {
                return Usage("data1 takes at most eight texts");
            }
            std::string* slots[8] = {&fields.Text1, &fields.Text2, &fields.Text3, &fields.Text4,
                                     &fields.Text5, &fields.Text6, &fields.Text7, &fields.Text8};
            for (std::size_t t = 0; t < texts.size(); ++t) {
                *slots[t] = texts[t];
            }
            withData1 = true;
        } else if ((key == "head" || key == "byte") && ParseNumber(value, 255, &number)) {
            (key == "head" ? fields.HeadValue : fields.Byte) = static_cast<std::uint8_t>(number);
        } else {
            // Also reached by a known key whose value fails its condition, such as letter=AB,
            // head=256 or a password of 12 characters.
            return Usage(("bad argument: " + arg).c_str());
        }
    }
    // Checked after the loop because the arguments may come in any order.
    if (recipe.low > recipe.high || recipe.serial < recipe.low || recipe.serial > recipe.high) {
        return Usage("the serial must lie in low..high");
    }
    if (withData1) {
        std::vector<std::uint8_t> stored(tq::data1::kRecordBytes);
        // A non-null result is the reason the record could not be built.
        if (const char* why = tq::data1::BuildStoredRecord(fields, stored.data())) {
            return Usage(why);
        }
        recipe.data = stored;
    }

    const tq::testing::Card card = tq::testing::BuildCard(recipe);
    // Binary mode keeps Windows from expanding 0x0A bytes, which would change the card's size.
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(card.data(), 1, card.size(), out) == card.size();
    // `fclose` comes first so that the file is closed after a short write too; it also reports
    // buffered bytes that could not be written out.
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
