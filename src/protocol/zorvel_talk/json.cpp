/*
 * Holds the out-of-line parts of the JSON reader. parse and parse_padded run simdjson, then reject
 * texts nested too deeply. describe_element and type_error build the texts of type errors, and
 * Uuid converts to and from its text forms. The detail readers decode free-shape values, UUID
 * strings and u8 map keys for the templated read. Every Element returned points into the parser's
 * document and stays valid only until that parser parses again.
 */
#include "zorvel_talk/json.hpp"

#include <charconv>

namespace zorvel_talk::json {
namespace {

// Nesting of arrays and objects, counting empty ones too; false past MAX_DEPTH.
bool depth_ok(Element e, std::size_t depth) {
    // The root container is at depth 0 and counts as level 1, so with MAX_DEPTH 127 a text of 127
    // nested arrays passes and 128 fail. An empty container still counts, because the check comes
    // before its loop.
    if (e.is_array()) {
        if (depth + 1 > MAX_DEPTH)
            return false;
        for (Element item : as_array(e))
            if ((item.is_array() || item.is_object()) && !depth_ok(item, depth + 1))
                return false;
    } else if (e.is_object()) {
        if (depth + 1 > MAX_DEPTH)
            return false;
        for (auto [k, v] : as_object(e))
            if ((v.is_array() || v.is_object()) && !depth_ok(v, depth + 1))
                return false;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

zorvel_talk::Result<Element, Error> checked(simdjson::error_code code, Element root) {
    if (code != simdjson::SUCCESS)
        return zorvel_talk::err(Error{std::string("invalid JSON: ") + simdjson::error_message(code)});
    // Syntax errors are reported before depth, so a malformed text never reaches the depth walk.
    if (!depth_ok(root, 0))
        return zorvel_talk::err(Error{"recursion limit exceeded"});
    return root;
}

} // namespace

zorvel_talk::Result<Element, Error> parse(simdjson::dom::parser& parser, std::string_view text) {
    Element root;
    // The true flag lets simdjson copy the text into its own padded buffer, since a string_view
    // gives no padding guarantee.
    auto code = parser.parse(text.data(), text.size(), true).get(root);
    return checked(code, root);
}

zorvel_talk::Result<Element, Error> parse_padded(simdjson::dom::parser& parser, const char* data, std::size_t size) {
    Element root;
    // No copy is made: the caller guarantees SIMDJSON_PADDING readable bytes after size.
    auto code = parser.parse(data, size, false).get(root);
    return checked(code, root);
}

std::string describe_element(Element e) {
    switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
        return "sequence";
    case simdjson::dom::element_type::OBJECT:
        return "map";
    case simdjson::dom::element_type::INT64:
        // The texts read like integer `5`, string "a" or floating point `1.5`, and follow "invalid
        // type: " in type_error.
        return "integer `" + std::to_string(e.get_int64().value_unsafe()) + "`";
    case simdjson::dom::element_type::UINT64:
        return "integer `" + std::to_string(e.get_uint64().value_unsafe()) + "`";
    case simdjson::dom::element_type::DOUBLE: {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, e.get_double().value_unsafe());
        return "floating point `" + std::string(buf, r.ptr) + "`";
    }
    case simdjson::dom::element_type::STRING:
        return "string " + zorvel_talk::debug::quoted(e.get_string().value_unsafe());
    case simdjson::dom::element_type::BOOL:
        return e.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
    case simdjson::dom::element_type::NULL_VALUE:
        return "null";
    }
    // Reached only for a type value outside the cases above.
    return "value";
}

// Always returns false, so callers can write return type_error(...). Example: "x" read as u8 gives
// invalid type: string "x", expected u8.
bool type_error(Element e, const std::string& expected, Error& err) {
    err.text = "invalid type: " + describe_element(e) + ", expected " + expected;
    return false;
}

std::optional<Uuid> Uuid::parse(std::string_view s) {
    // Only one wrapper is removed, so urn:uuid: followed by braces fails the length test.
    if (s.starts_with("urn:uuid:"))
        s.remove_prefix(9);
    else if (s.size() >= 2 && s.front() == '{' && s.back() == '}')
        s = s.substr(1, s.size() - 2);
    const bool hyphenated = s.size() == 36;
    if (!hyphenated && s.size() != 32)
        return std::nullopt;
    Uuid u;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (s[i] != '-')
                return std::nullopt;
            continue;
        }
        const int v = hex_digit(s[i]);
        if (v < 0)
            return std::nullopt;
        // digit counts hex digits only, skipping hyphens. An even digit fills the high nibble, so
        // "01..." gives bytes[0] = 0x01; u starts zeroed, which the OR relies on.
        u.bytes[digit / 2] = static_cast<std::uint8_t>(u.bytes[digit / 2] | (digit % 2 ? v : v << 4));
        ++digit;
    }
    return u;
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout of 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

void debug_render(std::string& out, const Uuid& u) {
    out += u.to_string();
}

// Both integer kinds print as Number(n). Arrays and objects reuse the generic renderer, e.g.
// Object {"k": Number(1)}.
void debug_render(std::string& out, const Value& value) {
    struct Visitor {
        std::string& out;
        void operator()(const Value::Null&) { out += "Null"; }
        void operator()(bool b) { out += b ? "Bool(true)" : "Bool(false)"; }
        void operator()(const Value::PosInt& n) { out += "Number(" + std::to_string(n.v) + ")"; }
        void operator()(const Value::NegInt& n) { out += "Number(" + std::to_string(n.v) + ")"; }
        void operator()(const Value::Float& f) {
            out += "Number(";
            zorvel_talk::debug::render(out, f.v);
            out += ')';
        }
        void operator()(const std::string& s) {
            out += "String(";
            zorvel_talk::debug::quote(out, s);
            out += ')';
        }
        void operator()(const Value::Array& a) {
            out += "Array ";
            zorvel_talk::debug::render(out, a);
        }
        void operator()(const Value::Object& o) {
            out += "Object ";
            zorvel_talk::debug::render(out, o);
        }
    };
    std::visit(Visitor{out}, value.v);
}

namespace detail {

bool read_value(Element e, Value& out, Error& err) {
    switch (e.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
        out.v = Value::Null{};
        return true;
    case simdjson::dom::element_type::BOOL:
        out.v = e.get_bool().value_unsafe();
        return true;
    case simdjson::dom::element_type::INT64: {
        const std::int64_t i = e.get_int64().value_unsafe();
        // Non-negative integers always become PosInt, whatever simdjson stored them as. For
        // example, 5 gives PosInt{5} and -5 gives NegInt{-5}; 2^63 arrives as UINT64 and also
        // gives PosInt.
        if (i >= 0)
            out.v = Value::PosInt{static_cast<std::uint64_t>(i)};
        else
            out.v = Value::NegInt{i};
        return true;
    }
    case simdjson::dom::element_type::UINT64:
        out.v = Value::PosInt{e.get_uint64().value_unsafe()};
        return true;
    case simdjson::dom::element_type::DOUBLE:
        out.v = Value::Float{e.get_double().value_unsafe()};
        return true;
    case simdjson::dom::element_type::STRING:
        out.v = std::string(e.get_string().value_unsafe());
        return true;
    case simdjson::dom::element_type::ARRAY: {
        Value::Array arr;
        for (Element item : as_array(e))
            if (!read_value(item, arr.emplace_back(), err))
                return false;
        // out is assigned only after every element has decoded, so a failure leaves it unchanged.
        out.v = std::move(arr);
        return true;
    }
    case simdjson::dom::element_type::OBJECT: {
        Value::Object obj;
        for (auto [k, v] : as_object(e)) {
            Value item;
            if (!read_value(v, item, err))
                return false;
            obj.insert_or_assign(std::string(k), std::move(item));
        }
        out.v = std::move(obj);
        return true;
    }
    }
    return type_error(e, "a JSON value", err);
}

bool read_uuid(Element e, Uuid& out, Error& err) {
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS)
        return type_error(e, "a UUID string", err);
    auto u = Uuid::parse(s);
    if (!u) {
        // A string that is not a UUID gives UUID parsing failed: with the string quoted.
        err.text = "UUID parsing failed: " + zorvel_talk::debug::quoted(s);
        return false;
    }
    out = *u;
    return true;
}

bool parse_u8_key(std::string_view key, std::uint8_t& out, Error& err) {
    unsigned v = 0;
    auto r = std::from_chars(key.data(), key.data() + key.size(), v);
    // The whole key must be decimal digits: "007" gives 7, while "", "+1", "-1", " 1", "1x" and
    // "256" fail.
    if (key.empty() || r.ec != std::errc() || r.ptr != key.data() + key.size() || v > 255) {
        err.text = "invalid value: string " + zorvel_talk::debug::quoted(key) + ", expected u8";
        return false;
    }
    out = static_cast<std::uint8_t>(v);
    return true;
}

} // namespace detail
} // namespace zorvel_talk::json
