/*
 * Turns a card's bytes and their finished analysis into the text that a dump prints: first a line
 * for each analysed block, then a summary. RenderDump decodes no fields itself, so the analysis
 * passed in must come from the same bytes, or the hex and its meanings disagree. The small helpers
 * above it choose colours, name the stored record and mask the password. Loading, saving and
 * filling the data area are handed on to the card file and issuing code. Nothing is kept between
 * calls.
 */
#include "card_dump.h"

#include <cstdio>

#include <tqcardreader.h>

#include "card/data_record.h"
#include "card/issuing.h"
#include "record_views.h"
#include "text_codec.h"
#include "text_format.h"

namespace tq::tool {
namespace {

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// new role. An empty string means no colour.
const char* ColorOf(ByteRole role) {
    switch (role) {
        case ByteRole::Serial:
            return "\033[1m";
        case ByteRole::KeyA:
        case ByteRole::UnusedKeyB:
        case ByteRole::Unused:
            return "\033[2m";
        case ByteRole::Access:
            return "\033[36m";
        case ByteRole::TypeLetter:
            return "\033[1;36m";
        case ByteRole::Header:
            return "\033[35m";
        case ByteRole::Length:
        case ByteRole::SerialCheck:
            return "\033[33m";
        case ByteRole::Operator:
            return "\033[32m";
        case ByteRole::Password:
            return "\033[31m";
        case ByteRole::Data:
            return "\033[34m";
        case ByteRole::Plain:
            break;
    }
    return "";
}

// The record a card file holds, with how it is stored there.
std::string RecordName(const std::string& record) {
    // Kinds with no stored size are passed over, so a record of that name gets the fallback text
    // below instead of a size of 0 bytes.
    for (const DataRecordKind& kind : kDataRecordKinds) {
        if (record == kind.name && kind.storedBytes > 0) {
            // Reads the first character of storedHow, which must therefore not be null; an empty
            // one leaves out the comma too.
            const std::string how = *kind.storedHow ? std::string(", ") + kind.storedHow : "";
            return Format("%s (%d bytes%s)", kind.label, kind.storedBytes, how.c_str());
        }
    }
    return "no record the library knows";
}

// The mask is six stars whatever the password's length, so it does not give the length away.
std::string PasswordShown(const DumpAnalysis& a, bool showPassword) {
    if (!showPassword) {
        return "******";
    }
    return Quoted(a.password);
}

}  // namespace

bool LoadDump(const std::string& path, CardBytes& card, std::string& error,
              std::optional<cardfile::Format> format) {
    return cardfile::Load(path, format, card, error);
}

bool SaveDump(const std::string& path, const CardBytes& card, std::string& error,
              std::optional<cardfile::Format> format, std::string* notice) {
    return cardfile::Save(path, card, format, error, notice);
}

std::string RenderDump(const std::string& path, const CardBytes& card, const DumpAnalysis& a,
                       bool color, bool showPassword) {
    // Without colour these are empty strings, so the same format strings serve both kinds of
    // output.
    const char* bold = color ? "\033[1m" : "";
    const char* red = color ? "\033[1;31m" : "";
    const char* reset = color ? "\033[0m" : "";
    std::string out =
        Format("%scard file %s%s (1024 bytes, 64 blocks of 16)\n", bold, path.c_str(), reset);
    out += Format("%sblk sec  %-47s  meaning%s\n", bold, "bytes", reset);
    for (const BlockNote& note : a.blocks) {
        const std::uint8_t* block = card.data() + kBlockBytes * note.block;
        out += Format("%3d %3d  ", note.block, note.sector);
        out += BlockHex(block, note, showPassword, color ? ColorOf : nullptr);
        out += "  ";
        if (note.problem) {
            out += red;
        }
        // The decoded content, when there is any, takes the place of the general note on the
        // block.
        out += note.readable.empty() ? note.note : note.readable;
        if (note.problem) {
            out += reset;
        }
        out += '\n';
    }
    auto line = [&](const char* label, const std::string& text) {
        out += Format("  %s%-13s%s %s\n", bold, label, reset, text.c_str());
    };
    out += Format("%ssummary%s\n", bold, reset);
    line("serial", Format("%u (card number %010u)", a.serial, a.serial));
    // The range is shown only when both flags hold, since numbers from a header with a wrong
    // checksum mean nothing.
    if (a.headerDecoded && a.headerChecksumOk) {
        line("serial range", Format("%u-%u, header checksum ok, serial %s", a.serialLow,
                                    a.serialHigh, a.serialInRange ? "inside" : "OUTSIDE"));
    } else {
        line("serial range", "none (the header does not check out)");
    }
    if (a.typeKnown) {
        line("type", Format("'%c' = type %u", a.typeLetter, a.typeCode));
    } else {
        // An unknown letter may be an unprintable byte, so it is shown in hex.
        line("type", Format("letter 0x%02X, unknown", a.typeLetter));
    }
    // A known type 0 has none of these lines. The second test keeps them for a letter that is
    // unknown, whatever typeCode then holds.
    if (a.typeCode != 0 || !a.typeKnown) {
        line("operator", Quoted(a.operatorText));
        line("password", PasswordShown(a, showPassword));
        line("data length", Format("%u bytes in %d of 47 data blocks (%d hold non-zero bytes)",
                                   a.dataLength, a.carryingBlocks, a.nonZeroBlocks));
        line("data area", RecordName(a.record));
        if (a.record == "values") {
            line("values", Format("%g, %g", a.value1, a.value2));
        }
    }
    if (!a.keyAOk || !a.accessOk) {
        line("trailers", "some trailers differ from the library's layout (marked above)");
    }
    if (a.keyAUnread > 0) {
        // Each sector of four blocks has one trailer, so 64 blocks give 16: a count of 16 means
        // every trailer, and a smaller one is printed as a number.
        line("key A", a.keyAUnread == kBlockCount / 4
                          ? "zeros in every trailer, as a reader returns it (a backup): not checked"
                          : Format("zeros in %d trailers, as a reader returns it: not checked",
                                   a.keyAUnread));
    }
    line("library read", std::string(a.readable ? "" : red) + a.readVerdict + reset);
    return out;
}

bool PutDataArea(CardBytes& card, const std::uint8_t* data, std::uint16_t length) {
    // Length 0 is refused before the card is touched; for other lengths the answer is
    // StoreDataArea's.
    return length != 0 && tq::issuing::StoreDataArea(card.data(), data, length);
}

}  // namespace tq::tool
