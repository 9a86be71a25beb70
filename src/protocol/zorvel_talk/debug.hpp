/*
 * Renders any value in the one-line debug notation, choosing the form at compile time in render. A
 * type's own debug_render wins; otherwise the cases are strings, booleans, integers, floats,
 * described enumerations, optionals, maps, vectors, variants and described records. Each container
 * case recurses into render for its elements. Records use the name and style registered by
 * ZT_RECORD or ZT_TUPLE. to_string wraps render into a fresh string.
 */
#pragma once
// The debug notation: the one-line rendering of every record, used by every
// Python __repr__ and by diagnostic texts.
#include "zorvel_talk/describe.hpp"

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorvel_talk::debug {

// Appends `text` between double quotes with the notation's escapes.
void quote(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

template <class T> void render(std::string& out, const T& value);

namespace detail {
// Satisfied when an unqualified debug_render call resolves, e.g. by argument-dependent lookup in
// the type's namespace, as for json::Uuid and json::Value.
template <class T>
concept CustomRender = requires(std::string& out, const T& v) {
    debug_render(out, v);
};

template <class T> struct is_map : std::false_type {};
template <class K, class V, class C, class A> struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};
// A vector of pairs counts as a map. Since render tests for maps before vectors, it prints as {k:
// v} and not as [..].
template <class K, class V> struct is_map<std::vector<std::pair<K, V>>> : std::true_type {};

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
} // namespace detail

template <class T> void render(std::string& out, const T& value) {
    using namespace zorvel_talk::describe;
    if constexpr (detail::CustomRender<T>) {
        debug_render(out, value);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        quote(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        // bool is tested before the integral case, which would otherwise print it as 0 or 1.
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        char buf[24];
        // Every integer is widened to 64 bits of its own signedness. 24 bytes hold the longest
        // text, -9223372036854775808 (20 characters).
        auto r =
            std::to_chars(buf, buf + sizeof buf,
                          static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(value));
        out.append(buf, r.ptr);
    } else if constexpr (std::is_floating_point_v<T>) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, value);
        out.append(buf, r.ptr);
    } else if constexpr (DescribedEnum<T>) {
        out += enum_name(value);
    } else if constexpr (detail::is_optional<T>::value) {
        if (!value) {
            out += "None";
        } else {
            out += "Some(";
            render(out, *value);
            out += ')';
        }
    } else if constexpr (detail::is_map<T>::value) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : value) {
            if (!first)
                out += ", ";
            first = false;
            render(out, k);
            out += ": ";
            render(out, v);
        }
        out += '}';
    } else if constexpr (detail::is_vector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            render(out, item);
        }
        out += ']';
    } else if constexpr (Variant<T>) {
        // Only the active alternative is shown, under its own record name.
        std::visit([&](const auto& alt) { render(out, alt); }, value);
    } else if constexpr (Described<T>) {
        out += name_of<T>();
        // Trace for ZorvelTalkError{InvalidUrn{"x"}}: the record style gives ZorvelTalkError {
        // why: , the tuple alternative gives InvalidUrn("x"), and the whole reads ZorvelTalkError
        // { why: InvalidUrn("x") }.
        constexpr bool tuple = style_of<T>() == Style::Tuple;
        bool first = true;
        for_each_member<T>([&](const char* name, auto member) {
            out += first ? (tuple ? "(" : " { ") : ", ";
            first = false;
            if constexpr (!tuple) {
                out += name;
                out += ": ";
            }
            render(out, value.*member);
        });
        // A record without fields never opened a bracket, so only its name is written, as for
        // Internal.
        if (!first)
            out += tuple ? ")" : " }";
    } else {
        // The condition depends on T, so the assertion fires only when an unsupported type is
        // actually rendered.
        static_assert(sizeof(T) == 0, "no debug rendering for this type");
    }
}

template <class T> std::string to_string(const T& value) {
    std::string out;
    render(out, value);
    return out;
}

} // namespace zorvel_talk::debug
