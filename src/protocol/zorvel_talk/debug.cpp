#include "zorvel_talk/debug.hpp"

namespace zorvel_talk::debug {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; malformed input yields U+FFFD for one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        // A sequence cut off by the end of the text counts as malformed, just like a byte that is
        // not a continuation byte.
        if (i + k >= s.size())
            return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        i += 1;
        return b0;
    }
    // Lead bytes 0x80–0xC1 and above 0xF4 get length 0 and become U+FFFD; starting 2-byte forms at
    // 0xC2 rules out their overlong encodings. Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
    char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        const int c = cont(k);
        if (c < 0) {
            len = 0;
            break;
        }
        cp = (cp << 6) | static_cast<char32_t>(c);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    // Only one byte is consumed on failure, so the bytes after it are decoded afresh and may start
    // a valid sequence.
    if (len == 0 || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        i += 1;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

// The test (c & 0xFFFE) == 0xFFFE matches the last two code points of every plane, e.g. U+FFFE and
// U+1FFFF.
bool needs_unicode_escape(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return true; // control characters
    // Combining marks render on the previous character: show them as escapes.
    if ((c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
        (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
        (c >= 0xFE20 && c <= 0xFE2F))
        return true;
    // Invisible format characters, separators and non-characters.
    return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE || (c >= 0xE000 && c <= 0xF8FF) ||
           c >= 0xF0000;
}

} // namespace

void quote(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\0':
            out += "\\0";
            continue;
        default:
            break;
        }
        if (needs_unicode_escape(c)) {
            char buf[16];
            auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
            out += "\\u{";
            out.append(buf, r.ptr);
            out += '}';
        } else if (c == 0xFFFD && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
            out += "\\u{fffd}"; // a malformed byte, never passed through raw
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    quote(out, text);
    return out;
}

} // namespace zorvel_talk::debug
