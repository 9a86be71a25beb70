/*
 * Implements the UTF-8 checks and error rendering used by the binary decoder. check_utf8 runs a
 * fast validation pass and only on failure walks the bytes again to find where and how they fail.
 * utf8_lossy repeats that on each remaining tail to replace the bad sequences. debug_render
 * appends a fixed text form of a WireError, one case per kind.
 */
#include "zorvel_talk/wire.hpp"

#include <simdjson.h>

namespace zorvel_talk::wire {
namespace {

// Locates the first invalid sequence: the length of the valid prefix and the
// length of the bad sequence, or none when the input ends inside a sequence.
void describe_utf8_error(std::span<const std::uint8_t> s, WireError& e) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto fail = [&](std::optional<std::uint8_t> len) {
        e = WireError::of(WireError::Kind::InvalidUtf8Encoding);
        e.valid_up_to = i;
        e.error_len = len;
    };
    // Nothing is recorded if the walk reaches the end, so this is only meaningful on input already
    // known to be invalid.
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The lead bytes C0, C1, F5 and above, and stray continuation bytes, give width 0 and so
        // an error length of 1.
        const int width = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (width == 0)
            return fail(1);
        // Allowed range of the second byte, which rules out overlong forms and surrogates.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F;
        else if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
        // error_len counts the lead byte plus the continuation bytes accepted before the bad one.
        // For 41 E2 28 this gives valid_up_to 1 and error_len 1. For 41 E2 82 with nothing after
        // it, error_len stays empty.
        for (int k = 1; k < width; ++k) {
            if (i + k >= n)
                return fail(std::nullopt);
            const std::uint8_t c = s[i + k];
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
            if (!ok)
                return fail(static_cast<std::uint8_t>(k));
        }
        i += static_cast<std::size_t>(width);
    }
}

} // namespace

bool check_utf8(std::span<const std::uint8_t> bytes, WireError& error) {
    // The fast check alone decides validity; the byte walk only explains a failure.
    if (simdjson::validate_utf8(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
        return true;
    describe_utf8_error(bytes, error);
    return false;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    WireError e;
    // valid_up_to is measured from the start of the current tail. Each round therefore appends
    // that prefix and one U+FFFD, then drops the prefix and the bad bytes. For 61 FF 62 this gives
    // "a", U+FFFD, then "b" from the final valid round.
    while (!check_utf8(bytes, e)) {
        out.append(reinterpret_cast<const char*>(bytes.data()), e.valid_up_to);
        out += "\xEF\xBF\xBD";
        if (!e.error_len)
            return out; // the text ends inside a sequence
        bytes = bytes.subspan(e.valid_up_to + *e.error_len);
    }
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return out;
}

WireError WireError::bad_variant(std::uint64_t index, std::size_t count) {
    return custom("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
                  std::to_string(count));
}

void debug_render(std::string& out, const WireError& e) {
    // Appends to out rather than replacing it, and every Kind has its own case, so a new kind
    // needs a case here too.
    switch (e.kind) {
    case WireError::Kind::Eof:
        out += "Io(Kind(UnexpectedEof))";
        return;
    case WireError::Kind::EofCustom:
        out += "Io(Custom { kind: UnexpectedEof, error: \"\" })";
        return;
    case WireError::Kind::InvalidUtf8Encoding:
        out += "InvalidUtf8Encoding(Utf8Error { valid_up_to: " + std::to_string(e.valid_up_to) + ", error_len: ";
        out += e.error_len ? "Some(" + std::to_string(*e.error_len) + ")" : std::string("None");
        out += " })";
        return;
    case WireError::Kind::InvalidBoolEncoding:
        out += "InvalidBoolEncoding(" + std::to_string(e.value) + ")";
        return;
    case WireError::Kind::InvalidTagEncoding:
        out += "InvalidTagEncoding(" + std::to_string(e.value) + ")";
        return;
    case WireError::Kind::Custom:
        out += "Custom(";
        debug::quote(out, e.message);
        out += ')';
        return;
    case WireError::Kind::InvalidCharEncoding:
        out += "InvalidCharEncoding";
        return;
    case WireError::Kind::DeserializeAnyNotSupported:
        out += "DeserializeAnyNotSupported";
        return;
    case WireError::Kind::SizeLimit:
        out += "SizeLimit";
        return;
    case WireError::Kind::SequenceMustHaveLength:
        out += "SequenceMustHaveLength";
        return;
    }
}

} // namespace zorvel_talk::wire
