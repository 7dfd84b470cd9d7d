/*
 * Turns UTF-8 text into GBK and reports the first obstacle: a zero byte, then a failed conversion,
 * then more GBK bytes than the field takes.
 */
#include "card_text.h"

#include "text_codec.h"

namespace tq::tool {

CardTextCheck CheckCardText(std::string_view utf8, std::size_t maxBytes) {
    CardTextCheck check;
    if (utf8.find('\0') != std::string_view::npos) {
        check.problem = CardTextProblem::ZeroByte;
        return check;
    }
    check.gbk = Utf8ToGbk(utf8);
    if (!check.gbk) {
        check.problem = CardTextProblem::NotGbk;
    } else if (check.gbk->size() > maxBytes) {
        check.problem = CardTextProblem::TooLong;
    }
    return check;
}

}  // namespace tq::tool
