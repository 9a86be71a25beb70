/*
 * Checks media-type text and turns USB metadata extras into text. MediaType::parse walks the
 * string once with a single index: a type name, '/', a subtype name, then any number of ';'-led
 * name=value parameters. On success it keeps the whole text with the type and subtype lengths that
 * type() and subtype() slice by. wire_read parses each text it reads again, so a decoded MediaType
 * has passed the same checks.
 */
#include "zorvel_talk/transport/metadata.hpp"

#include <charconv>
#include <cmath>

namespace zorvel_talk::transport {
namespace {

// Letters and digits are the only characters a restricted-name may start with.
bool restricted_first(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
// Later characters may also be these nine marks, so 'vnd.api+json' is one name.
bool restricted_char(char c) {
    return restricted_first(c) || c == '!' || c == '#' || c == '$' || c == '&' || c == '-' || c == '^' || c == '_' ||
           c == '.' || c == '+';
}
// RFC 7230 token characters, for parameter names and unquoted values.
bool token_char(char c) {
    // Letters and digits pass at once; any other character must be printable ASCII above space and
    // below DEL, and not one of the listed separators.
    return restricted_first(c) || (c != '"' && c != '(' && c != ')' && c != ',' && c != '/' && c != ':' && c != ';' &&
                                   c != '<' && c != '=' && c != '>' && c != '?' && c != '@' && c != '[' && c != '\\' &&
                                   c != ']' && c != '{' && c != '}' && c > 0x20 && c < 0x7F);
}

// Length of a restricted-name at `s[i]` (1 to 127 characters), 0 if none.
std::size_t restricted_name(std::string_view s, std::size_t i) {
    if (i >= s.size() || !restricted_first(s[i]))
        return 0;
    std::size_t n = 1;
    // No length cap here: parse rejects names over 127 after measuring them.
    while (i + n < s.size() && restricted_char(s[i + n]))
        ++n;
    return n;
}

} // namespace

Result<MediaType, std::string> MediaType::parse(std::string text) {
    const std::string_view s = text;
    const std::size_t type_len = restricted_name(s, 0);
    if (type_len == 0)
        return err(std::string("invalid media type: expected a type name"));
    if (type_len > 127)
        return err(std::string("invalid media type: type name longer than 127 characters"));
    if (type_len >= s.size() || s[type_len] != '/')
        return err(std::string("invalid media type: expected '/' after the type name"));
    const std::size_t sub_len = restricted_name(s, type_len + 1);
    if (sub_len == 0)
        return err(std::string("invalid media type: expected a subtype name"));
    if (sub_len > 127)
        return err(std::string("invalid media type: subtype name longer than 127 characters"));
    // For 'text/plain; charset=utf-8', type_len is 4, sub_len is 5, and i starts at 10, on the
    // ';'.
    std::size_t i = type_len + 1 + sub_len;
    auto skip_ws = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    };
    skip_ws();
    while (i < s.size()) {
        // Each pass reads one parameter, so 'a/b x' fails here at position 4.
        if (s[i] != ';')
            return err("invalid media type: unexpected character at position " + std::to_string(i));
        ++i;
        skip_ws();
        if (i == s.size())
            break; // a trailing ';' is tolerated
        const std::size_t name_start = i;
        while (i < s.size() && token_char(s[i]))
            ++i;
        if (i == name_start)
            return err("invalid media type: expected a parameter name at position " + std::to_string(i));
        if (i == s.size() || s[i] != '=')
            return err("invalid media type: expected '=' at position " + std::to_string(i));
        ++i;
        if (i < s.size() && s[i] == '"') {
            ++i;
            for (;;) {
                if (i >= s.size())
                    return err(std::string("invalid media type: unterminated quoted parameter value"));
                // A backslash consumes the next character, so an escaped quote does not close the
                // value; a backslash in last place is read as ordinary, and the value ends
                // unterminated.
                if (s[i] == '\\' && i + 1 < s.size()) {
                    i += 2;
                    continue;
                }
                if (s[i++] == '"')
                    break;
            }
        } else {
            const std::size_t value_start = i;
            while (i < s.size() && token_char(s[i]))
                ++i;
            if (i == value_start)
                return err("invalid media type: expected a parameter value at position " + std::to_string(i));
        }
        skip_ws();
    }
    // Parameters are validated but not stored apart: they stay inside text_, and type() and
    // subtype() leave them out.
    MediaType m;
    m.text_ = std::move(text);
    m.slash_ = type_len;
    m.subtype_len_ = sub_len;
    return m;
}

void debug_render(std::string& out, const MediaType& m) {
    debug::quote(out, m.text());
}
std::size_t wire_size(const MediaType& m) {
    // Counts eight bytes beyond the text: 'application/json', 16 characters, gives 24.
    return 8 + m.text().size();
}
void wire_write(wire::Bytes& out, const MediaType& m) {
    wire::write(out, m.text());
}

bool wire_read(wire::Reader& r, MediaType& m) {
    std::string text;
    if (!wire::read(r, text))
        return false;
    auto parsed = MediaType::parse(std::move(text));
    // A failed parse becomes a custom wire error carrying the parser's message.
    if (!parsed)
        return r.fail(wire::WireError::custom(std::move(parsed.error())));
    m = std::move(*parsed);
    return true;
}

namespace metadata {

std::string number_text(double v) {
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buf[400]; // the longest fixed form of a double is about 330 characters
    // Fixed format with no precision gives the shortest text that reads back as the same double,
    // with no exponent; 1e20 becomes 100000000000000000000.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::map<std::string, std::string> to_map(const AdditionalInfo& info) {
    struct Visitor {
        // One overload per AdditionalInfo alternative; SourceCommand{7, "start"} becomes {"cmd":
        // "start", "source_id": "7"}.
        std::map<std::string, std::string> operator()(const Value& v) const {
            return {{"value", number_text(v.value)}};
        }
        std::map<std::string, std::string> operator()(const SourceCommand& c) const {
            return {{"source_id", std::to_string(c.source_id)}, {"cmd", c.cmd}};
        }
        std::map<std::string, std::string> operator()(const Reason& r) const { return {{"reason", r.reason}}; }
    };
    return std::visit(Visitor{}, info);
}

} // namespace metadata
} // namespace zorvel_talk::transport
