/*
 * Two compile-time pieces find the Python references inside a value. The trait holds_refs is true
 * for Ref, and it passes through optional, vector, map values, variant alternatives and described
 * members. for_each_ref walks a value and calls f on each Ref it reaches, stopping at the first
 * non-zero result. Any part whose type cannot hold a Ref compiles to a plain return of 0, so the
 * walk never enters it.
 */
#pragma once
// The Python references inside a record, found through its description: what
// the cyclic garbage collector needs to see (traverse) and to break (clear).
#include "pyglue/ref.hpp"
#include "zorvel_talk/describe.hpp"

#include <map>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace pyglue {

template <class T> struct holds_refs_t : std::false_type {};
// cv-qualifiers are stripped first, so const Ref and const containers of Ref count as holding
// references.
template <class T> constexpr bool holds_refs = holds_refs_t<std::remove_cv_t<T>>::value;

template <> struct holds_refs_t<Ref> : std::true_type {};
template <class T> struct holds_refs_t<std::optional<T>> : std::bool_constant<holds_refs<T>> {};
template <class T, class A> struct holds_refs_t<std::vector<T, A>> : std::bool_constant<holds_refs<T>> {};
// Only the mapped type counts: map keys are never treated as holding references, and for_each_ref
// never visits them.
template <class K, class V, class C, class A>
struct holds_refs_t<std::map<K, V, C, A>> : std::bool_constant<holds_refs<V>> {};
// True if any alternative can hold a Ref, even though a given value holds only one of them.
template <class... Ts> struct holds_refs_t<std::variant<Ts...>> : std::bool_constant<(holds_refs<Ts> || ...)> {};

namespace detail {
template <class T> struct member_type_of;
// Takes the member type M out of a pointer to member M R::*, so the trait can be asked of each
// described member's declared type.
template <class R, class M> struct member_type_of<M R::*> { using type = M; };
template <class D>
struct member_holds_refs
    : std::bool_constant<holds_refs<typename member_type_of<std::remove_cv_t<decltype(D::pointer)>>::type>> {};
} // namespace detail

// A described record holds references if at least one of its members' types does.
template <zorvel_talk::describe::Described T>
struct holds_refs_t<T> : boost::mp11::mp_any_of<zorvel_talk::describe::members<T>, detail::member_holds_refs> {};

// Calls f(ref) for every reference in `v` until f returns non-zero; returns that value (else 0).
template <class T, class F> int for_each_ref(T& v, F&& f) {
    using V = std::remove_cv_t<T>;
    // Types without references are pruned here, before any branch below would need begin(),
    // has_value() or member access on them.
    if constexpr (!holds_refs<V>) {
        return 0;
    } else if constexpr (std::is_same_v<V, Ref>) {
        return f(v);
    } else if constexpr (zorvel_talk::describe::Variant<V>) {
        // Only the alternative that is currently active is walked.
        return std::visit([&](auto& alt) { return for_each_ref(alt, f); }, v);
    } else if constexpr (zorvel_talk::describe::Described<V>) {
        int out = 0;
        zorvel_talk::describe::for_each_member<V>([&](auto, auto member) {
            // for_each_member still goes through every member, but once one has returned non-zero
            // the remaining members are skipped.
            if (out == 0)
                out = for_each_ref(v.*member, f);
        });
        return out;
    } else if constexpr (requires { v.has_value(); }) {
        // An empty optional holds nothing, so it gives 0 without calling f.
        return v ? for_each_ref(*v, f) : 0;
    } else if constexpr (requires { v.begin()->second; }) {
        // Any range whose elements have .second is treated as a map, and only the values are
        // walked.
        for (auto& [key, value] : v)
            if (int r = for_each_ref(value, f))
                return r;
        return 0;
    } else {
        // Any other type that reaches here is walked as a range of items.
        for (auto& item : v)
            if (int r = for_each_ref(item, f))
                return r;
        return 0;
    }
}

} // namespace pyglue
