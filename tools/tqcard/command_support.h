#pragma once
// What the commands of several areas share: the field sizes of the card's
// records (from the public header's packed structs), the rule of which
// types store a record, how a command reports the library's result, and the
// argument helpers of their parse.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <tqcardreader.h>

#include "card/record_format.h"

#include "card_file.h"
#include "commands.h"
#include "output.h"
#include "record_views.h"
#include "session.h"

namespace tq::tool {

// --- Field sizes, all from the records of the public header ---------------

// The card number's digits, without the buffer's zero.
inline constexpr std::size_t kCardNumberDigits = TQ_CARD_NUMBER_SIZE - 1;

// The data-1 record's size: the library's own, so that the tool and the
// library cannot disagree.
inline constexpr std::size_t kData1Bytes = tq::kData1RecordBytes;
// A data-1 record fills its RecordLength with its own size and FormatMarker with 1.
inline constexpr unsigned kData1FormatMarker = 1;

// --- Which types store what ---------------------------------------------

// The types whose data area holds a person record, and those whose data area
// holds only the two values: the library's rule, for a code as typed (which
// may be out of a type's range).
constexpr bool StoresPersonRecord(unsigned code) {
    return code <= 0xFF && tq::StoresPersonRecord(static_cast<std::uint8_t>(code));
}
constexpr bool StoresTwoValues(unsigned code) {
    return code <= 0xFF && tq::StoresPersonValues(static_cast<std::uint8_t>(code));
}
// The type of a card reported lost: its record read says so and nothing more.
inline constexpr unsigned kLostCardType = 15;

// --- Output -----------------------------------------------------------------

inline constexpr const char* kMask = "******";

// "2 ('a')", or "1 (no type letter)".
std::string TypeText(unsigned code);
nlohmann::json LetterJson(unsigned code);
// A record's status words with their English gloss.
std::string RecordText(std::string_view gbk);
// The password, masked unless --show-password.
void PasswordField(Output& out, const std::string& key, std::string_view raw);

// Fills in the library's status and ends the command: exit 0 when the export
// returned 0, else 1 with the status in the failure line.
int Report(Output& out, short result, const std::string& what);

// Whether a write that failed with the library's `statusCode` may have
// changed the card: the library does not tell how far its transfer went, so
// any failure of the line or the card counts; refusals of the image (no
// data, sizes, card data) come before the card is touched.
bool WriteMayHaveBegun(int statusCode);
// For a failed write that may have begun: says in `out` that the card may
// hold part of the change and to read it back with `readBack`.
void NoteUnknownWrite(Output& out, const std::string& readBack);

// When the card on the reader has serial 0, says in `out` why it cannot be
// edited (the library takes serial 0 for "no card image"); true if it did.
// It talks to the reader, so the library's status is to be read first.
bool NoteIfSerialZero(Output& out);

// True when the card image holds no data area (a fresh or type-0 card).
bool ImageHoldsNoData();

// Shows a type the library read (as `key` under `label`) and reports the read.
int ReportType(Output& out, short result, unsigned char type, const char* label,
               const std::string& what);

// --- Parsing ------------------------------------------------------------------

CLI::Option* AddPasswordFileOption(CLI::App* command, std::string& path);
// The password of a command: given as an argument or read from
// --password-file, exactly one of the two.
std::optional<std::string> PasswordArgument(const std::string& value, const CLI::Option* argument,
                                            const CLI::Option* fileOption, bool inSession,
                                            std::string& error);

// --format FORMAT of the commands that read card files.
void AddFormatOption(CLI::App* command, std::string& format, const char* name = "--format");
// The form named by --format ("" for none: by the extension); nullopt with
// `error` set for a name that is no form.
std::optional<std::optional<cardfile::Format>> ParseFormatOption(const std::string& text,
                                                                 std::string& error);

// The form of --format, once the card file at `path` loads in it; nullopt
// with `error` set otherwise.
std::optional<std::optional<cardfile::Format>> CheckCardFile(const std::string& path,
                                                             const std::string& formatText,
                                                             std::string& error);

}  // namespace tq::tool
