/*
 * Decodes parsed JSON into typed values through read<T>, which picks a decoder at compile time. A
 * type's own json_read comes first, then Value, Uuid, scalars, strings, optionals, fixed arrays,
 * vectors, u8-keyed maps, variants through read_variant and described records through read_record.
 * Each decoder recurses into read for its parts. Every decoder returns false on the first failure
 * and leaves one message in Error::text, with no path to the failing field. decode ties it
 * together: it parses the text, then reads the root into a value-initialized T.
 */
#pragma once
// A JSON reader that decodes text into typed records and enumerations, driven
// by each record's description: one value then only whitespace, at most 127
// nested levels, records as objects (any key order, unknown keys skipped,
// duplicate or missing keys refused) or positional arrays of exact length,
// enumerations as one-key objects or bare names for payload-less variants.
#include "zorvel_talk/debug.hpp"
#include "zorvel_talk/describe.hpp"
#include "zorvel_talk/result.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvel_talk::json {

using Element = simdjson::dom::element;

// Checked by depth_ok in json.cpp; a scalar adds no level.
inline constexpr std::size_t MAX_DEPTH = 127;

// The array or object an element is known to be (an lvalue, safe to iterate).
inline simdjson::dom::array as_array(Element e) {
    // Callers test is_array or is_object first, since the error code is discarded here.
    simdjson::dom::array a;
    [[maybe_unused]] auto code = e.get_array().get(a);
    return a;
}
inline simdjson::dom::object as_object(Element e) {
    simdjson::dom::object o;
    [[maybe_unused]] auto code = e.get_object().get(o);
    return o;
}

// Holds the first failure's message; decoders assign text and never append to it.
struct Error {
    std::string text;
};

// An owned JSON value, for payloads of free shape. Numbers keep their kind.
struct Value {
    // read_value stores every non-negative integer as PosInt and only negative ones as NegInt.
    // Float holds numbers that simdjson parsed as doubles, i.e. those with a fraction or exponent.
    struct Null {};
    struct PosInt {
        std::uint64_t v;
    };
    struct NegInt {
        std::int64_t v;
    };
    struct Float {
        double v;
    };
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value>; // ascending byte-wise by name; a repeated name keeps the later value
    std::variant<Null, bool, PosInt, NegInt, Float, std::string, Array, Object> v;
};
void debug_render(std::string& out, const Value& v);

// A 128-bit UUID, parsed from its text forms.
struct Uuid {
    // In text order: bytes[0] holds the first two hex digits.
    std::array<std::uint8_t, 16> bytes{};
    // 32 hex digits, optionally hyphenated 8-4-4-4-12, optionally in braces or after "urn:uuid:".
    static std::optional<Uuid> parse(std::string_view text);
    std::string to_string() const; // lower-case, hyphenated
};
void debug_render(std::string& out, const Uuid& u);

// A record's name in error texts ("struct LaserPattern").
template <class T> std::string expecting() {
    if constexpr (zorvel_talk::describe::Described<T>)
        return "struct " + std::string(zorvel_talk::describe::name_of<T>());
    else
        return "a value";
}

std::string describe_element(Element e);
bool type_error(Element e, const std::string& expected, Error& err);

namespace detail {
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_array : std::false_type {};
template <class T, std::size_t N> struct is_array<std::array<T, N>> : std::true_type {};
// Only maps keyed by u8 are decodable, since JSON keys are strings; parse_u8_key reads them back
// as decimal numbers.
template <class T> struct is_u8_map : std::false_type {};
template <class V> struct is_u8_map<std::map<std::uint8_t, V>> : std::true_type {};

// Types with their own decoding provide `bool json_read(Element, T&, Error&)` (found by ADL).
template <class T>
concept Custom = requires(Element e, T& out, Error& err) {
    { json_read(e, out, err) } -> std::same_as<bool>;
};

// Names the type in error texts; any integral type not listed here falls through to i64.
template <class T> constexpr const char* int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else
        return "i64";
}

bool read_value(Element e, Value& out, Error& err);
bool read_uuid(Element e, Uuid& out, Error& err);
bool parse_u8_key(std::string_view key, std::uint8_t& out, Error& err);

template <class T> bool read_int(Element e, T& out, Error& err) {
    std::int64_t i;
    std::uint64_t u;
    // A double such as 1.0 fails both tries and becomes a type error: read as u8 it gives invalid
    // type: floating point `1`, expected u8.
    if (e.get_int64().get(i) == simdjson::SUCCESS) {
        // min() is 0 for unsigned T, so a negative number fails: -1 as u8 gives invalid value:
        // integer `-1`, expected u8. The i > 0 guard keeps negatives out of the unsigned
        // comparison, and 200 as i8 fails the max test.
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (i > 0 && static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())) {
            err.text = "invalid value: integer `" + std::to_string(i) + "`, expected " + int_name<T>();
            return false;
        }
        out = static_cast<T>(i);
        return true;
    }
    if (e.get_uint64().get(u) == simdjson::SUCCESS) {
        // A value above INT64_MAX, such as 2^63, fails get_int64 and lands here. It fits u64 and
        // is refused for i64 and every narrower type.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            err.text = "invalid value: integer `" + std::to_string(u) + "`, expected " + int_name<T>();
            return false;
        }
        out = static_cast<T>(u);
        return true;
    }
    return type_error(e, int_name<T>(), err);
}
} // namespace detail

// Declared here because read_record and read_variant call json::read by qualified name, and such
// calls are looked up where those templates are defined.
template <class T> bool read(Element e, T& out, Error& err);

namespace detail {

// A record from an object (keys in any order) or a positional array.
template <class T> bool read_record(Element e, T& out, Error& err) {
    using namespace zorvel_talk::describe;
    // N is the number of described fields. A positional array must have exactly N elements, e.g.
    // LaserPattern needs [configuration, length, pattern].
    constexpr std::size_t N = boost::mp11::mp_size<members<T>>::value;
    if (e.is_array()) {
        const auto arr = as_array(e);
        const std::size_t n = arr.size();
        if (n != N) {
            err.text = "invalid length " + std::to_string(n) + ", expected " + expecting<T>() + " with " +
                       std::to_string(N) + " elements";
            return false;
        }
        auto it = arr.begin();
        bool ok = true;
        // After a failure the iterator still advances, but no further field is read, so err keeps
        // the first message.
        for_each_member<T>([&](const char*, auto m) {
            if (ok)
                ok = json::read(*it, out.*m, err);
            ++it;
        });
        return ok;
    }
    if (!e.is_object())
        return type_error(e, expecting<T>(), err);
    // seen[i] marks field i as present, for the duplicate check and the missing-field pass below.
    std::array<bool, N> seen{};
    const auto obj = as_object(e);
    for (auto field : obj) {
        const std::string_view key = field.key;
        const Element value = field.value;
        std::size_t index = 0;
        bool known = false, ok = true;
        for_each_member<T>([&](const char* name, auto m) {
            // Keys are compared exactly, and a key matching no field leaves known false and is
            // skipped. The early return leaves only this member's callback; later members see
            // known already set.
            if (!known && key == name) {
                known = true;
                if (seen[index]) {
                    err.text = "duplicate field `" + std::string(name) + "`";
                    ok = false;
                    return;
                }
                seen[index] = true;
                ok = json::read(value, out.*m, err);
            }
            // index stops at the matched field's position, which is what seen is indexed by.
            if (!known)
                ++index;
        });
        if (!ok)
            return false;
    }
    std::size_t index = 0;
    bool ok = true;
    for_each_member<T>([&](const char* name, auto m) {
        using F = std::remove_reference_t<decltype(out.*m)>;
        // An absent std::optional field is allowed and keeps whatever out held, which is nullopt
        // when reached from decode. The positional form has no such leniency: every position must
        // be present.
        if (ok && !seen[index] && !is_optional<F>::value) {
            err.text = "missing field `" + std::string(name) + "`";
            ok = false;
        }
        ++index;
    });
    return ok;
}

// Lists the alternatives' names in order for error texts, e.g. `Internal`,
// `DeserializationFailed`, ...
template <class V> std::string variant_names() {
    std::string out;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<V>>>([&](auto I) {
        if (!out.empty())
            out += ", ";
        out += '`';
        out += zorvel_talk::describe::name_of<std::variant_alternative_t<I, V>>();
        out += '`';
    });
    return out;
}

// An enumeration: {"Name": payload}, or "Name" / {"Name": null} for a variant without payload.
template <class V> bool read_variant(Element e, V& out, Error& err) {
    using namespace zorvel_talk::describe;
    std::string_view name;
    Element payload;
    bool bare = false;
    // The bare form leaves payload default-constructed; the unit check below reads it only when
    // bare is false.
    if (e.is_string()) {
        name = e.get_string().value_unsafe();
        bare = true;
    } else if (e.is_object()) {
        const auto obj = as_object(e);
        // {} and objects with two or more keys are refused alike.
        if (obj.size() != 1)
            return type_error(e, "an enumeration (an object with one key)", err);
        auto [k, v] = *obj.begin();
        name = k;
        payload = v;
    } else {
        return type_error(e, "an enumeration", err);
    }
    bool found = false, ok = false;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<V>>>([&](auto I) {
        using Alt = std::variant_alternative_t<I, V>;
        // The first alternative whose record name equals the key is chosen; names are compared
        // exactly.
        if (found || name != name_of<Alt>())
            return;
        found = true;
        // The alternative is emplaced before its payload is decoded, so on failure out already
        // holds that alternative default-constructed.
        auto& alt = out.template emplace<I>();
        constexpr std::size_t N = boost::mp11::mp_size<members<Alt>>::value;
        if constexpr (N == 0) {
            // A unit alternative accepts "Internal" or {"Internal": null}. {"Internal": {}} gives
            // invalid type: map, expected unit variant, and ok carries the failure.
            ok = bare || payload.is_null();
            if (!ok)
                type_error(payload, "unit variant", err);
        } else if (bare) {
            err.text = "invalid type: unit variant, expected variant `" + std::string(name) + "` with content";
        } else if constexpr (N == 1 && style_of<Alt>() == Style::Tuple) {
            // A single-field tuple alternative takes its value directly: {"InvalidUrn": "x"}, not
            // {"InvalidUrn": ["x"]}.
            for_each_member<Alt>([&](const char*, auto m) { ok = json::read(payload, alt.*m, err); });
        } else {
            // Other alternatives are read as records, so their payload may be an object or a
            // positional array.
            ok = read_record(payload, alt, err);
        }
    });
    // For Why, for example: unknown variant `Foo`, expected one of `Internal`,
    // `DeserializationFailed`, ...
    if (!found)
        err.text = "unknown variant `" + std::string(name) + "`, expected one of " + variant_names<V>();
    return found && ok;
}

} // namespace detail

template <class T> bool read(Element e, T& out, Error& err) {
    using namespace zorvel_talk::describe;
    // A type's own json_read wins even over its record description, as AutoLaserPowerRaw's does.
    if constexpr (detail::Custom<T>) {
        return json_read(e, out, err);
    } else if constexpr (std::is_same_v<T, Value>) {
        return detail::read_value(e, out, err);
    } else if constexpr (std::is_same_v<T, Uuid>) {
        return detail::read_uuid(e, out, err);
    } else if constexpr (std::is_same_v<T, bool>) {
        // Only JSON true and false are accepted; 0 and 1 are type errors.
        if (e.get_bool().get(out) != simdjson::SUCCESS)
            return type_error(e, "a boolean", err);
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        return detail::read_int(e, out, err);
    } else if constexpr (std::is_floating_point_v<T>) {
        double d;
        std::int64_t i;
        std::uint64_t u;
        // Integers are accepted too, e.g. 3 gives 3.0; float targets are narrowed from double.
        if (e.get_double().get(d) == simdjson::SUCCESS)
            out = static_cast<T>(d);
        else if (e.get_int64().get(i) == simdjson::SUCCESS)
            out = static_cast<T>(i);
        else if (e.get_uint64().get(u) == simdjson::SUCCESS)
            out = static_cast<T>(u);
        else
            return type_error(e, std::is_same_v<T, float> ? "f32" : "f64", err);
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::string_view s;
        if (e.get_string().get(s) != simdjson::SUCCESS)
            return type_error(e, "a string", err);
        // The characters are copied out of the parser's buffer, so out stays valid after the
        // parser's next parse.
        out.assign(s);
        return true;
    } else if constexpr (detail::is_optional<T>::value) {
        // null empties the optional; any other value is decoded into a freshly emplaced T.
        if (e.is_null()) {
            out.reset();
            return true;
        }
        return read(e, out.emplace(), err);
    } else if constexpr (detail::is_array<T>::value) {
        simdjson::dom::array arr;
        if (e.get_array().get(arr) != simdjson::SUCCESS)
            return type_error(e, "an array", err);
        // The length must match exactly: 8 items for commit_hash's 9 give invalid length 8,
        // expected an array of length 9.
        if (arr.size() != out.size()) {
            err.text = "invalid length " + std::to_string(arr.size()) + ", expected an array of length " +
                       std::to_string(out.size());
            return false;
        }
        std::size_t i = 0;
        for (Element item : arr)
            if (!read(item, out[i++], err))
                return false;
        return true;
    } else if constexpr (detail::is_vector<T>::value) {
        simdjson::dom::array arr;
        if (e.get_array().get(arr) != simdjson::SUCCESS)
            return type_error(e, "a sequence", err);
        // On failure out keeps the elements decoded so far plus the one being filled.
        out.clear();
        out.reserve(arr.size());
        for (Element item : arr)
            if (!read(item, out.emplace_back(), err))
                return false;
        return true;
    } else if constexpr (detail::is_u8_map<T>::value) {
        simdjson::dom::object obj;
        if (e.get_object().get(obj) != simdjson::SUCCESS)
            return type_error(e, "a map", err);
        out.clear();
        // Keys are decimal strings: {"3": v} stores key 3, while "300" or "x" fails.
        for (auto [key, value] : obj) {
            std::uint8_t k;
            if (!detail::parse_u8_key(key, k, err))
                return false;
            typename T::mapped_type v;
            if (!read(value, v, err))
                return false;
            out.insert_or_assign(k, std::move(v)); // a repeated key keeps the later value
        }
        return true;
    } else if constexpr (Variant<T>) {
        return detail::read_variant(e, out, err);
    } else if constexpr (Described<T>) {
        return detail::read_record(e, out, err);
    } else {
        static_assert(sizeof(T) == 0, "no JSON decoding for this type");
    }
}

// Parses one JSON text (whole, nesting bounded) with a parser of this thread.
zorvel_talk::Result<Element, Error> parse(simdjson::dom::parser& parser, std::string_view text);
// A text followed in memory by at least SIMDJSON_PADDING readable bytes.
struct PaddedText {
    const char* data;
    std::size_t size;
};
// As parse, on a buffer that already has SIMDJSON_PADDING bytes after `size`.
zorvel_talk::Result<Element, Error> parse_padded(simdjson::dom::parser& parser, const char* data, std::size_t size);

template <class T> zorvel_talk::Result<T, Error> decode(simdjson::dom::parser& parser, std::string_view text) {
    auto root = parse(parser, text);
    if (!root)
        return root.take_error();
    // out is value-initialized, so absent optional fields come out as nullopt. The result holds no
    // Element, so the parser can be reused afterwards.
    T out{};
    Error err;
    if (!read(*root, out, err))
        return zorvel_talk::err(std::move(err));
    return out;
}

} // namespace zorvel_talk::json
