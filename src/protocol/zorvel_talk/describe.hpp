#pragma once
// One description per record. A record is declared once with ZT_RECORD (named
// fields, rendered `Name { a: .. }`) or ZT_TUPLE (positional content, rendered
// `Name(..)`); generic code encodes, decodes, sizes, renders and converts it.
// Enumerations with content are std::variant of such records; the variant
// index is the wire index.
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <string_view>
#include <type_traits>
#include <variant>

namespace zorvel_talk::describe {

enum class Style { Record, Tuple };

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;

template <class T> struct is_variant : std::false_type {};
template <class... Ts> struct is_variant<std::variant<Ts...>> : std::true_type {};
template <class T>
concept Variant = is_variant<T>::value;

template <class T> using members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T> constexpr std::string_view name_of() {
    return record_name(static_cast<const T*>(nullptr));
}
template <class T> constexpr Style style_of() {
    return record_style(static_cast<const T*>(nullptr));
}

// Calls f(member_name, member_pointer) for each field in declared order.
template <Described T, class F> constexpr void for_each_member(F&& f) {
    boost::mp11::mp_for_each<members<T>>([&](auto D) { f(D.name, D.pointer); });
}

template <DescribedEnum E> constexpr std::string_view enum_name(E e) {
    std::string_view out = "?";
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
        if (D.value == e)
            out = D.name;
    });
    return out;
}

// Position of the enumerator in its declaration (the wire index).
template <DescribedEnum E> constexpr std::size_t enum_index(E e) {
    std::size_t i = 0, out = 0;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
        if (D.value == e)
            out = i;
        ++i;
    });
    return out;
}

template <DescribedEnum E>
constexpr std::size_t enum_count = boost::mp11::mp_size<boost::describe::describe_enumerators<E>>::value;

template <DescribedEnum E> constexpr E enum_at(std::size_t index) {
    std::size_t i = 0;
    E out{};
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
        if (i++ == index)
            out = D.value;
    });
    return out;
}

} // namespace zorvel_talk::describe

#define ZT_DESCRIBE_(T, STYLE, MEMBERS)                                                                                \
    BOOST_DESCRIBE_STRUCT(T, (), MEMBERS)                                                                              \
    [[maybe_unused]] constexpr std::string_view record_name(const T*) {                                                \
        return #T;                                                                                                     \
    }                                                                                                                  \
    [[maybe_unused]] constexpr ::zorvel_talk::describe::Style record_style(const T*) {                                 \
        return ::zorvel_talk::describe::Style::STYLE;                                                                  \
    }                                                                                                                  \
    static_assert(::zorvel_talk::describe::Described<T>, #T " must be described in its namespace")

// A record with named fields, in declared order. Use in the struct's own namespace.
#define ZT_RECORD(T, MEMBERS) ZT_DESCRIBE_(T, Record, MEMBERS)
// A record whose content is positional: a single-field wrapper or a variant alternative.
#define ZT_TUPLE(T, MEMBERS) ZT_DESCRIBE_(T, Tuple, MEMBERS)
// A variant alternative without content.
#define ZT_UNIT(N)                                                                                                     \
    struct N {};                                                                                                       \
    ZT_TUPLE(N, ())
// A variant alternative holding one value of type T in member M (T without top-level commas).
#define ZT_NEWTYPE(N, T, M)                                                                                            \
    struct N {                                                                                                         \
        T M;                                                                                                           \
    };                                                                                                                 \
    ZT_TUPLE(N, (M))
// A content-free enumeration; the declaration order is the wire index.
#define ZT_ENUM(E, ...) BOOST_DESCRIBE_ENUM(E, __VA_ARGS__)
