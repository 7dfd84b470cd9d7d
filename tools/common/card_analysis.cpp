/*
 * Decodes a card dump and explains it block by block, for display or as JSON. AnalyseDump first
 * fills the card-wide fields, the read verdict and the record, then builds one note per block that
 * gives each byte a role; the notes quote those fields, so this order must hold. Building the
 * trailer notes also updates the key A and access results, which are complete only after the last
 * block. BlockHex and DumpToJson render the finished analysis and need the same card bytes it was
 * made from. Secrets stay readable in the analysis and are masked only on output.
 */
#include "card_analysis.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <tqcardreader.h>

#include "card/card_format.h"
#include "card/data_record.h"
#include "card/record_format.h"
#include "text_codec.h"
#include "text_format.h"

namespace tq::tool {
namespace {

constexpr int kDataBlocks = kDataBlockCount;

bool AllBytes(const std::uint8_t* bytes, int count, std::uint8_t value) {
    for (int i = 0; i < count; ++i) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

// There is no bounds check, so from + count must stay within the block's roles. A count of 0
// changes nothing, which NoteData relies on for full blocks.
void SetRoles(BlockNote& note, int from, int count, ByteRole role) {
    for (int i = from; i < from + count; ++i) {
        note.roles[static_cast<std::size_t>(i)] = role;
    }
}

// The library's card read judges the card through the same codec.
void JudgeRead(const CardFields& fields, DumpAnalysis& a) {
    // `readable` comes from ReadAccepts, not from the texts below. Two of those texts quote
    // a.typeLetter and a.dataLength, so AnalyseDump must set both before it calls this.
    const ReadVerdict verdict = JudgeCardRead(fields);
    a.readable = ReadAccepts(verdict);
    switch (verdict) {
        case ReadVerdict::HeaderNotDecoded:
            a.readVerdict = "the header cipher could not be set up";
            break;
        case ReadVerdict::HeaderChecksumWrong:
            a.readVerdict =
                "refused: the serial-range header does not check out (not issued, or "
                "issued for another deployment)";
            break;
        case ReadVerdict::SerialOutsideRange:
            a.readVerdict = "refused: the serial lies outside the header's range";
            break;
        case ReadVerdict::UnknownTypeLetter:
            // Shown in hex because an unknown letter may be any byte, printable or not.
            a.readVerdict = Format("refused: type letter 0x%02X is not a known type", a.typeLetter);
            break;
        case ReadVerdict::TypeZero:
            a.readVerdict = "accepted: type 0 (blank or cleared), only serial and type are read";
            break;
        case ReadVerdict::SerialChecksumWrong:
            a.readVerdict =
                "refused: the sector-2 serial checksum does not match this card's serial";
            break;
        case ReadVerdict::DataLengthTooLarge:
            a.readVerdict =
                Format("refused: data length %u is above %d", a.dataLength, TQ_DATA_AREA_MAX);
            break;
        case ReadVerdict::Genuine:
            a.readVerdict = "accepted: genuine card";
            break;
    }
}

void DescribeRecord(const CardBytes& card, const CardFields& fields, DumpAnalysis& a) {
    std::uint8_t area[kDataAreaCapacity] = {};
    // The length comes from the card and may be nonsense. One above kDataLengthMax is treated as
    // 0, so nothing is copied and the area stays zero.
    const std::uint16_t length = a.dataLength <= kDataLengthMax ? a.dataLength : 0;
    CopyDataBlocksToArea(card.data(), area, length);
    constexpr int kFormatMarker = offsetof(CardHead, FormatMarker);
    // Each head field is read only if the data reaches it; otherwise it is reported as 0. LoadU32
    // reads at the start of the area, which relies on RecordLength standing first in CardHead.
    a.headRecordLength = length >= sizeof(CardHead::RecordLength) ? LoadU32(area) : 0;
    a.headFormatMarker = length > kFormatMarker ? area[kFormatMarker] : 0;
    // Which record it is, is the card layer's rule; the analysis shows it.
    const DataRecord record = DataRecordOnCard(card.data(), fields);
    a.record = DataRecordName(record);
    // The two values lie back to back in bytes 0-7 and 8-15 of the data area. memcpy avoids any
    // demand on the alignment of the byte array.
    if (record == DataRecord::Values) {
        std::memcpy(&a.value1, area, 8);
        std::memcpy(&a.value2, area + 8, 8);
    }
}

// Besides making the note, this records key A and access findings in `a`. The two ok flags are
// only ever lowered here, so one bad trailer marks the whole card.
BlockNote NoteTrailer(const CardBytes& card, int block, DumpAnalysis& a) {
    BlockNote note;
    note.kind = "trailer";
    const std::uint8_t* t = card.data() + kBlockBytes * block;
    SetRoles(note, kTrailerKeyA, 6, ByteRole::KeyA);
    // Covers all four bytes, including the general byte. It must run before the switch, where the
    // type-and-password trailer gives that byte its own role.
    SetRoles(note, kTrailerAccess, 4, ByteRole::Access);
    std::string problems;
    switch (TrailerKeyAState(t)) {
        case KeyAState::Unread:
            // A reader returns key A as zeros: a backup holds no key A to compare.
            ++a.keyAUnread;
            break;
        case KeyAState::Foreign:
            a.keyAOk = false;
            problems += "; key A is not the deployment's";
            break;
        case KeyAState::Deployment:
            break;
    }
    // The first three bytes must match in every trailer. The fourth is skipped in the
    // type-and-password trailer because it holds the type letter there.
    if (std::memcmp(t + kTrailerAccess, AccessBytes, 3) != 0 ||
        (block != trailer::TypeAndPassword && t[kTrailerGeneralByte] != AccessBytes[3])) {
        a.accessOk = false;
        problems += "; access bytes are not FF 07 80 69";
    }
    switch (block) {
        case trailer::HeaderLow:
            SetRoles(note, kTrailerKeyB, 6, ByteRole::Header);
            note.note = "serial-range header, stored bytes 0-5";
            break;
        case trailer::HeaderHigh:
            SetRoles(note, kTrailerKeyB, 6, ByteRole::Header);
            // Each test makes sense only if the one before it passed: a range from a header with a
            // wrong checksum means nothing. The result stands on this block because the header is
            // complete only with its second half.
            if (!a.headerDecoded) {
                note.note = "header bytes 6-11 (cannot decode)";
            } else if (!a.headerChecksumOk) {
                note.note = "header bytes 6-11: checksum WRONG";
                note.problem = true;
            } else {
                note.note = Format("header bytes 6-11: range %u-%u%s", a.serialLow, a.serialHigh,
                                   a.serialInRange ? "" : ", serial OUTSIDE");
                note.problem = !a.serialInRange;
            }
            break;
        case trailer::LengthAndCheck:
            SetRoles(note, kTrailerKeyB, 2, ByteRole::Length);
            SetRoles(note, kTrailerKeyB + 2, 4, ByteRole::SerialCheck);
            note.note = Format("data length %u, serial checksum %s", a.dataLength,
                               a.serialChecksumOk ? "ok" : "does NOT match");
            // A type-0 card is accepted without these fields, so a mismatch is still shown in its
            // text but is not flagged as a problem.
            note.problem =
                a.typeCode != 0 && (!a.serialChecksumOk || a.dataLength > TQ_DATA_AREA_MAX);
            break;
        case trailer::OperatorLow:
            SetRoles(note, kTrailerKeyB, 6, ByteRole::Operator);
            note.note = "publishing operator, bytes 0-5";
            break;
        case trailer::OperatorHigh:
            SetRoles(note, kTrailerKeyB, 6, ByteRole::Operator);
            // The text joins both operator blocks, so it is shown with the second. `note` holds
            // the UTF-8 form that goes into the JSON, and `readable` a separate form for a
            // terminal.
            note.note = "operator bytes 6-11: \"" + GbkToUtf8(a.operatorText) + "\"";
            note.readable = "operator bytes 6-11: \"" + GbkToTerminal(a.operatorText) + "\"";
            break;
        case trailer::TypeAndPassword:
            SetRoles(note, kTrailerKeyB, 6, ByteRole::Password);
            // Takes back one byte from the access role set above. The letter thus stays visible
            // when the password bytes around it are masked.
            note.roles[kTrailerGeneralByte] = ByteRole::TypeLetter;
            if (a.typeKnown) {
                note.note = Format("password bytes 0-5, type letter '%c' = type %u", a.typeLetter,
                                   a.typeCode);
            } else {
                note.note = Format("password bytes 0-5, type letter 0x%02X UNKNOWN", a.typeLetter);
                note.problem = true;
            }
            break;
        case trailer::PasswordHigh:
            // The password takes 6 + 5 = 11 bytes over two trailers, which leaves the last key B
            // byte here unused.
            SetRoles(note, kTrailerKeyB, 5, ByteRole::Password);
            SetRoles(note, kTrailerKeyB + 5, 1, ByteRole::UnusedKeyB);
            note.note = "password bytes 6-10";
            break;
        default:
            SetRoles(note, kTrailerKeyB, 6, ByteRole::UnusedKeyB);
            // Other contents are mentioned but not flagged, since nothing reads these bytes.
            note.note = AllBytes(t + kTrailerKeyB, 6, 0xFF) ? "key B unused (FF)"
                                                            : "key B unused (not FF, ignored)";
            break;
    }
    // The fields that a read of a type-0 card skips. The header and the type letter are not among
    // them, as they are checked before the type is known to be 0.
    const bool libraryField = block == trailer::LengthAndCheck || block == trailer::OperatorLow ||
                              block == trailer::OperatorHigh || block == trailer::PasswordHigh;
    std::string tail;
    if (libraryField && a.typeKnown && a.typeCode == 0) {
        tail += " (not read on a type-0 card)";
    }
    // Each problem text begins with "; ", so it can follow the note directly. The flag is only set
    // here, never cleared, and so keeps a problem found in the switch.
    if (!problems.empty()) {
        tail += problems;
        note.problem = true;
    }
    note.note += tail;
    // An empty `readable` must stay empty; adding the tail would turn it into a text without its
    // main part.
    if (!note.readable.empty()) {
        note.readable += tail;
    }
    return note;
}

BlockNote NoteData(const CardBytes& card, int block, const DumpAnalysis& a) {
    BlockNote note;
    note.kind = "data";
    const int index = DataBlockIndex(block);
    const bool zero = AllBytes(card.data() + kBlockBytes * block, kBlockBytes, 0);
    // With a data length of 20, two blocks carry data. Index 1 starts at byte 16 and ends at
    // min(31, 19) = 19, so it gets 4 data bytes and 12 unused ones. A full block gets 16 and 0.
    if (index < a.carryingBlocks) {
        const int first = 16 * index;
        const int last = std::min(first + 15, static_cast<int>(a.dataLength) - 1);
        SetRoles(note, 0, last - first + 1, ByteRole::Data);
        SetRoles(note, last - first + 1, 15 - (last - first), ByteRole::Unused);
        note.note = Format("data block %d: data bytes %d-%d", index, first, last);
    } else {
        SetRoles(note, 0, 16, ByteRole::Unused);
        note.note = Format("data block %d: unused%s", index, zero ? "" : " (not zero)");
    }
    return note;
}

}  // namespace

// Key A is masked whatever the caller asks; `showPassword` uncovers the password bytes only.
bool MaskedRole(ByteRole role, bool showPassword) {
    return role == ByteRole::KeyA || (role == ByteRole::Password && !showPassword);
}

std::string BlockHex(const std::uint8_t* block, const BlockNote& note, bool showPassword,
                     RoleColor color) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(3 * kBlockBytes);
    for (int i = 0; i < kBlockBytes; ++i) {
        const ByteRole role = note.roles[static_cast<std::size_t>(i)];
        if (i > 0) {
            out += ' ';
        }
        // Without a color function the paint is empty, and then no reset code is written either,
        // so the output is plain text. A color function must return a string, not null, because
        // its first character is read below.
        const char* paint = color != nullptr ? color(role) : "";
        out += paint;
        // The mask is as wide as two digits, so columns line up whether or not bytes are hidden.
        if (MaskedRole(role, showPassword)) {
            out += "**";
        } else {
            out += kDigits[block[i] >> 4];
            out += kDigits[block[i] & 15];
        }
        if (*paint != '\0') {
            out += "\033[0m";
        }
    }
    return out;
}

DumpAnalysis AnalyseDump(const CardBytes& card) {
    DumpAnalysis a;
    const std::uint8_t* c = card.data();
    const std::unique_ptr<KSYSCIPHER> cipher = MakeHeaderCipher();
    const CardFields fields = DecodeCardFields(c, cipher.get());
    a.serial = fields.Serial;
    // The fifth byte must be the XOR of the four serial bytes: 12 34 56 78 in hex needs 08.
    a.checkByteOk = c[4] == (c[0] ^ c[1] ^ c[2] ^ c[3]);
    a.headerDecoded = fields.HeaderDecoded;
    // Without a decoded header these fields mean nothing, so the analysis keeps its initial values
    // for them.
    if (a.headerDecoded) {
        a.serialLow = fields.SerialLow;
        a.serialHigh = fields.SerialHigh;
        a.headerChecksumOk = fields.HeaderChecksumOk;
        a.serialInRange = fields.SerialInRange;
    }
    a.typeLetter = fields.TypeLetter;
    a.typeKnown = fields.TypeKnown;
    a.typeCode = fields.TypeCode;
    // Copied into a string of its own because `fields` ends with this function. It is the clear
    // password, so whoever prints it must do the masking.
    a.password = std::string(FieldText(fields.Password, sizeof fields.Password));
    a.operatorText = std::string(FieldText(fields.PublishOperator, sizeof fields.PublishOperator));
    a.dataLength = fields.DataLength;
    a.serialChecksumOk = fields.SerialChecksumOk;
    // An impossible length counts as no data, which makes every data block show as unused. The
    // division below rounds up: 0 gives 0 blocks, 16 gives 1 and 17 gives 2.
    const int length = a.dataLength <= kDataLengthMax ? a.dataLength : 0;
    a.carryingBlocks = (length + kBlockBytes - 1) / kBlockBytes;
    // Counted whatever the data length says, so data left over beyond it still shows up in the
    // result.
    for (int index = 0; index < kDataBlocks; ++index) {
        if (!AllBytes(c + kBlockBytes * DataBlockNumber(index), kBlockBytes, 0)) {
            ++a.nonZeroBlocks;
        }
    }
    JudgeRead(fields, a);
    DescribeRecord(card, fields, a);

    a.blocks.reserve(kBlockCount);
    for (int block = 0; block < kBlockCount; ++block) {
        BlockNote note;
        if (block == 0) {
            note.kind = "manufacturer";
            SetRoles(note, 0, 4, ByteRole::Serial);
            note.note = Format("manufacturer: serial %u (0x%08X), check byte %s", a.serial,
                               a.serial, a.checkByteOk ? "ok" : "WRONG");
            note.problem = !a.checkByteOk;
        } else if (IsTrailerBlock(block)) {
            note = NoteTrailer(card, block, a);
        } else {
            note = NoteData(card, block, a);
        }
        // Set after the branches because NoteTrailer and NoteData return a whole new note that
        // would overwrite them. With four blocks to a sector, block 63 falls in sector 15.
        note.block = block;
        note.sector = block / 4;
        a.blocks.push_back(std::move(note));
    }
    return a;
}

nlohmann::json DumpToJson(const CardBytes& card, const DumpAnalysis& a, bool showPassword) {
    nlohmann::json blocks = nlohmann::json::array();
    for (const BlockNote& note : a.blocks) {
        blocks.push_back(
            {{"block", note.block},
             {"sector", note.sector},
             {"kind", note.kind},
             {"hex", BlockHex(card.data() + kBlockBytes * note.block, note, showPassword)},
             {"note", note.note},
             {"problem", note.problem}});
    }
    // The card number is padded to ten digits, so serial 1234567 becomes "0001234567". GBK texts
    // are converted because JSON strings must be UTF-8, and an unknown type letter is written as
    // hex for the same reason. The masked password is a fixed string that does not show its
    // length.
    nlohmann::json j = {
        {"serial", a.serial},
        {"card_number", Format("%010u", a.serial)},
        {"check_byte_ok", a.checkByteOk},
        {"header",
         {{"decoded", a.headerDecoded},
          {"checksum_ok", a.headerChecksumOk},
          {"serial_low", a.serialLow},
          {"serial_high", a.serialHigh},
          {"serial_in_range", a.serialInRange}}},
        {"type_letter", a.typeKnown ? std::string(1, static_cast<char>(a.typeLetter))
                                    : Format("0x%02X", a.typeLetter)},
        {"type_known", a.typeKnown},
        {"operator", GbkToUtf8(a.operatorText)},
        {"password", showPassword ? GbkToUtf8(a.password) : std::string("******")},
        {"password_masked", !showPassword},
        {"data_length", a.dataLength},
        {"serial_checksum_ok", a.serialChecksumOk},
        {"data_blocks_carrying", a.carryingBlocks},
        {"data_blocks_nonzero", a.nonZeroBlocks},
        {"key_a_ok", a.keyAOk},
        {"key_a_unread", a.keyAUnread},
        {"access_bytes_ok", a.accessOk},
        {"record", a.record},
        {"library_read", {{"accepted", a.readable}, {"verdict", a.readVerdict}}},
        {"blocks", blocks},
    };
    // Null keeps an unknown type apart from a genuine type 0.
    j["type_code"] = a.typeKnown ? nlohmann::json(a.typeCode) : nlohmann::json(nullptr);
    // This member exists only for a values record, so a reader of the JSON must check for it
    // first. The comparison depends on the name DataRecordName gives that record.
    if (a.record == "values") {
        j["values"] = {a.value1, a.value2};
    }
    return j;
}

}  // namespace tq::tool
