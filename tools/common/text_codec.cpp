/*
 * Converts card text between GBK and UTF-8, with the Windows code page functions or with iconv
 * elsewhere. The two directions treat bad input differently. Towards UTF-8, ConvertGbk escapes one
 * bad byte and resumes after it, so there is output for any input. Towards GBK the conversion is
 * all or nothing, so a text is never stored partly converted.
 */
#include "text_codec.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <iconv.h>
#endif

namespace tq::tool {
namespace {

void AppendEscape(std::string& out, unsigned char byte) {
    // Four characters and the terminating zero: byte 0x0A becomes \x0A.
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", byte);
    out += escape;
}

#ifdef _WIN32
constexpr unsigned kGbkCodePage = 936;

// Converts between a code page and UTF-16; empty when the bytes do not convert.
std::optional<std::wstring> ToWide(unsigned codePage, std::string_view bytes) {
    // The Windows call returns 0 for empty input, which would look like a failure below.
    if (bytes.empty()) {
        return std::wstring();
    }
    const int size = static_cast<int>(bytes.size());
    // The first call only measures; the second fills a buffer of that size. The flag makes invalid
    // bytes fail instead of being replaced.
    const int count =
        MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (count <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), count);
    return wide;
}

std::optional<std::string> FromWide(unsigned codePage, const std::wstring& wide) {
    if (wide.empty()) {
        return std::string();
    }
    const int size = static_cast<int>(wide.size());
    // Set when a character had to be replaced by the default one, which would otherwise pass
    // unnoticed into the result.
    BOOL lossy = FALSE;
    // Code page 65001 refuses the lossy-flag argument.
    BOOL* lossyFlag = codePage == CP_UTF8 ? nullptr : &lossy;
    const DWORD flags = codePage == CP_UTF8 ? WC_ERR_INVALID_CHARS : 0;
    const int count =
        WideCharToMultiByte(codePage, flags, wide.data(), size, nullptr, 0, nullptr, lossyFlag);
    if (count <= 0 || lossy) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(codePage, flags, wide.data(), size, bytes.data(), count, nullptr,
                        lossyFlag);
    return bytes;
}

// One GBK character (one byte, or a lead byte and a trail byte) at `at`.
std::optional<std::string> ConvertGbkUnit(std::string_view gbk, std::size_t at, std::size_t* used) {
    const auto lead = static_cast<unsigned char>(gbk[at]);
    if (lead < 0x80) {
        *used = 1;
        return std::string(1, static_cast<char>(lead));
    }
    // A lead byte lies in 0x81 to 0xFE and needs a byte after it; a lead byte at the very end is
    // left for the caller to escape.
    if (lead != 0x80 && lead != 0xFF && at + 1 < gbk.size()) {
        const auto wide = ToWide(kGbkCodePage, gbk.substr(at, 2));
        // Anything but a single UTF-16 unit means that the two bytes did not form one character.
        if (wide && wide->size() == 1) {
            *used = 2;
            return FromWide(CP_UTF8, *wide);
        }
    }
    return std::nullopt;
}

#else

// Owns the iconv handle. Copying is disabled because two owners would close it twice.
class Converter {
  public:
    Converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
    ~Converter() {
        if (Valid()) {
            iconv_close(handle_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool Valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

    // Converts as much of `in` as possible; returns the bytes consumed and
    // appends the output. Stops at the first byte sequence it cannot convert.
    std::size_t Convert(std::string_view in, std::string& out) {
        // Resets the conversion state, as ConvertGbk reuses one converter after a sequence that
        // failed.
        iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        char* inPtr = const_cast<char*>(in.data());
        std::size_t inLeft = in.size();
        char buffer[256];
        while (inLeft > 0) {
            char* outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t rc = iconv(handle_, &inPtr, &inLeft, &outPtr, &outLeft);
            // Appended before the error check, so that what was converted ahead of a bad sequence
            // is kept.
            out.append(buffer, sizeof buffer - outLeft);
            // E2BIG only means that the 256-byte buffer is full, so the loop goes on with the
            // rest. Other errors end it, and the returned count then falls short of the input
            // size.
            if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
                break;
            }
        }
        return in.size() - inLeft;
    }

  private:
    iconv_t handle_;
};

#endif

// Converted text as it goes out: for a terminal, control bytes and DEL as
// \xNN and a backslash doubled, so a card text cannot send escape sequences
// and reads back unambiguously next to the \xNN of bytes that are not GBK.
void AppendConverted(std::string& out, std::string_view utf8, bool terminal) {
    if (!terminal) {
        out += utf8;
        return;
    }
    // Going byte by byte is sound in UTF-8: the bytes of a multi-byte character are all 0x80 or
    // above, so none is taken for a control byte or a backslash.
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            AppendEscape(out, byte);
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
}

std::string ConvertGbk(std::string_view gbk, bool terminal) {
    std::string out;
#ifdef _WIN32
    std::size_t at = 0;
    while (at < gbk.size()) {
        std::size_t used = 0;
        const auto unit = ConvertGbkUnit(gbk, at, &used);
        if (unit) {
            AppendConverted(out, *unit, terminal);
            at += used;
        } else {
            AppendEscape(out, static_cast<unsigned char>(gbk[at]));
            ++at;
        }
    }
#else
    Converter converter("UTF-8", "GBK");
    if (!converter.Valid()) {
        // With no GBK converter on the system, Chinese text also comes out as escapes instead of
        // being dropped.
        return EscapeBytes(gbk);
    }
    std::size_t at = 0;
    // Each pass converts up to the next bad byte, then escapes that byte alone. For 41 FF 42 the
    // result is A, \xFF, B. Stepping over the byte guarantees progress even when Convert consumed
    // nothing.
    while (at < gbk.size()) {
        std::string converted;
        at += converter.Convert(gbk.substr(at), converted);
        AppendConverted(out, converted, terminal);
        if (at < gbk.size()) {
            // Not GBK (or cut in the middle of a character): show the byte and go on.
            AppendEscape(out, static_cast<unsigned char>(gbk[at]));
            ++at;
        }
    }
#endif
    return out;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
    return ConvertGbk(gbk, false);
}

std::string GbkToTerminal(std::string_view gbk) {
    return ConvertGbk(gbk, true);
}

std::optional<std::string> Utf8ToGbk(std::string_view utf8) {
#ifdef _WIN32
    const auto wide = ToWide(CP_UTF8, utf8);
    if (!wide) {
        return std::nullopt;
    }
    return FromWide(kGbkCodePage, *wide);
#else
    // ASCII has the same bytes in both encodings, so such text, the empty one included, needs no
    // converter.
    bool ascii = true;
    for (const char c : utf8) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii) {
        return std::string(utf8);
    }
    Converter converter("GBK", "UTF-8");
    if (!converter.Valid()) {
        return std::nullopt;
    }
    std::string out;
    // Unconsumed bytes mean that something did not convert; the partial output is discarded.
    if (converter.Convert(utf8, out) != utf8.size()) {
        return std::nullopt;
    }
    return out;
#endif
}

// The search is bounded by the width, so an unterminated field is not read past its end. The view
// points into the field and is valid only while that buffer lives.
std::string_view FieldText(const char* field, std::size_t width) {
    const void* zero = std::memchr(field, 0, width);
    const std::size_t length =
        zero == nullptr ? width : static_cast<std::size_t>(static_cast<const char*>(zero) - field);
    return std::string_view(field, length);
}

std::string EscapeBytes(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // A backslash is escaped as \x5C, so each one in the output starts an escape.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            AppendEscape(out, byte);
        }
    }
    return out;
}

}  // namespace tq::tool
