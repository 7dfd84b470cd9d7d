#pragma once
// Card texts are GBK byte strings; the terminal and the command line speak
// UTF-8. These two conversions sit between them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tq::tool {

// GBK bytes to UTF-8 for display. Bytes that are not valid GBK come out as
// \xNN escapes, so nothing on the card is hidden or lost in the output.
std::string GbkToUtf8(std::string_view gbk);
// The same for a terminal (tqcard's readable output): control bytes and DEL
// also come out as \xNN, and a backslash as \\, so that a card text can
// neither drive the terminal nor pass for an escape.
std::string GbkToTerminal(std::string_view gbk);

// UTF-8 text to GBK bytes for the card; nullopt when the text is not valid
// UTF-8 or holds a character GBK cannot represent.
std::optional<std::string> Utf8ToGbk(std::string_view utf8);

// The text of a fixed-width field: its bytes up to the first zero or the
// end of the field (a text that fills its field has no terminator).
std::string_view FieldText(const char* field, std::size_t width);

// Byte-wise \xNN escapes for everything outside printable ASCII.
std::string EscapeBytes(std::string_view bytes);

}  // namespace tq::tool
