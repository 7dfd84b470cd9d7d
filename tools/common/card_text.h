#pragma once
// A text given for a card field: the card stores it as GBK bytes in a field
// of fixed width. Each program words the refusal its own way; the check is
// this one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tq::tool {

enum class CardTextProblem {
    None,
    ZeroByte,  // the text holds a zero byte, which would end the field early
    NotGbk,    // not valid UTF-8, or a character GBK cannot write
    TooLong,   // more GBK bytes than the field holds
};

struct CardTextCheck {
    CardTextProblem problem = CardTextProblem::None;
    std::optional<std::string> gbk;  // the bytes for the card (also when TooLong)
};

CardTextCheck CheckCardText(std::string_view utf8, std::size_t maxBytes);

}  // namespace tq::tool
