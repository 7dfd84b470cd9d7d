#pragma once
// The library's records as the tools show them: the widths of the card's
// text fields (from the record layout of src/card), and each record as rows
// of key, label, JSON value and readable text. The JSON of a record is built
// from its rows, so that tqcard's --json and the bridge's answers agree.

#include <tqcardreader.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "card/record_format.h"

namespace tq::tool {

// --- Field widths in GBK bytes ----------------------------------------------

// What the card image's password setter keeps, and what the two trailers hold.
inline constexpr std::size_t kPasswordImageBytes = sizeof(CardStruct::Password);
inline constexpr std::size_t kPasswordTrailerBytes = TQ_PASSWORD_SIZE;
inline constexpr std::size_t kOperatorBytes = sizeof(CardStruct::PublishOperator);

// Widths of the records' text fields; each keeps one byte for its zero.
inline constexpr std::size_t kPersonTextCount = std::size(kPersonTexts);
inline constexpr std::size_t kData1TextCount = std::size(kData1Texts);
constexpr std::size_t PersonTextWidth(std::size_t i) {
    return static_cast<std::size_t>(kPersonTexts[i].width);
}
constexpr std::size_t Data1TextWidth(std::size_t i) {
    return static_cast<std::size_t>(kData1Texts[i].width);
}

// The texts a counter form writes, by their names in requests and on the
// page, with the GBK bytes each may take.
struct CardTextField {
    const char* name;
    std::size_t bytes;
};
inline constexpr CardTextField kCardTextFields[] = {
    {"password", kPasswordImageBytes}, {"operator", kOperatorBytes},
    {"text1", PersonTextWidth(0) - 1}, {"text2", PersonTextWidth(1) - 1},
    {"text3", PersonTextWidth(2) - 1}, {"text4", PersonTextWidth(3) - 1},
    {"text5", PersonTextWidth(4) - 1}, {"text6", PersonTextWidth(5) - 1},
    {"text7", PersonTextWidth(6) - 1},
};

// --- Rows ---------------------------------------------------------------------

struct RecordRow {
    std::string key;
    std::string label;
    nlohmann::json value;
    std::string text;
};

std::string Number(double value);
// A card text (GBK) quoted for readable output, escaped for the terminal.
std::string Quoted(std::string_view gbk);

// text1..text7, value1, value2, number.
std::vector<RecordRow> PersonRows(const PersonInfoRecord& record);
// record_length, format_marker, head_value, body_checksum, hex.
std::vector<RecordRow> HeadRows(const CardHead& head);
// text1..text8, byte, head_value.
std::vector<RecordRow> Data1Rows(const Data1Record& record);

// The rows as one JSON object of their keys and values.
nlohmann::json RowsJson(const std::vector<RecordRow>& rows);

}  // namespace tq::tool
