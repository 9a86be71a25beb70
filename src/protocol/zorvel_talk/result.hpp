/*
 * Holds either a value of T or an error of E in one variant, with index 0 for the value and 1 for
 * the error. err() wraps an error so that it converts into any Result whose E can be built from
 * it, and ZT_TRY unpacks a Result or returns its error early.
 */
#pragma once
// A small result type: failures inside the core are values, never exceptions.
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvel_talk {

template <class E> struct Err { E error; };
template <class E> Err<std::decay_t<E>> err(E&& e) {
    return {std::forward<E>(e)};
}

struct Unit {};

template <class T, class E> class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    // For example, Err<const char*> converts into Result<T, std::string>.
    template <class F>
    requires std::is_constructible_v<E, F> Result(Err<F> e)
        : v_(std::in_place_index<1>, Err<E>{E(std::move(e.error))}) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Calling value() on an error, or error() on a value, throws std::bad_variant_access from
    // std::get, so check ok() first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(v_).error; }
    const E& error() const& { return std::get<1>(v_).error; }
    E&& error() && { return std::move(std::get<1>(v_).error); }
    // Moves the error out so that ZT_TRY can hand it to a Result with a different T.
    Err<E> take_error() { return Err<E>{std::move(error())}; }

  private:
    std::variant<T, Err<E>> v_;
};

} // namespace zorvel_talk

// Propagates a failed result out of the enclosing function, else yields its value.
#define ZT_TRY(var, expr)                                                                                              \
    auto var##_result_ = (expr);                                                                                       \
    if (!var##_result_)                                                                                                \
        return var##_result_.take_error();                                                                             \
    auto var = std::move(var##_result_).value()
