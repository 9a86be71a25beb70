#pragma once
// Argument parsing by position and keyword, from a table of parameters. An
// optional parameter (std::optional<T>) defaults to None; None means absent.
#include "pyglue/convert.hpp"

#include <array>
#include <span>
#include <tuple>
#include <utility>

namespace pyglue {

struct ArgView {
    PyObject* const* pos = nullptr;
    Py_ssize_t npos = 0;
    PyObject* kwdict = nullptr;  // tp_new style
    PyObject* kwnames = nullptr; // vectorcall style: values follow the positional ones
    static ArgView from_tuple(PyObject* args, PyObject* kwargs) {
        return {args ? &PyTuple_GET_ITEM(args, 0) : nullptr, args ? PyTuple_GET_SIZE(args) : 0, kwargs, nullptr};
    }
    static ArgView from_fastcall(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
        return {args, PyVectorcall_NARGS(nargsf), nullptr, kwnames};
    }
};

struct Param {
    const char* name;
    bool required;
};

// Places each argument in its parameter's slot, or raises the call-shape
// TypeError and returns false.
bool bind_args(const char* callable, std::span<const Param> params, const ArgView& args, PyObject** slots);

// Raises a failed conversion of parameter `name`: a TypeError gains the
// "argument '<name>': " prefix, anything else stands unchanged.
void raise_argument_error(const char* name, const Error& e);

// The Python value of a call's result.
template <class T> PyObject* result_to_py(T&& v) {
    using V = std::decay_t<T>;
    if constexpr (std::is_same_v<V, Ref>) {
        return v ? Ref(std::forward<T>(v)).release() : (Py_INCREF(Py_None), Py_None);
    } else if constexpr (std::is_same_v<V, Unit>) {
        Py_RETURN_NONE;
    } else {
        return to_py(v);
    }
}

template <class T> struct is_py_result : std::false_type {};
template <class T> struct is_py_result<PyResult<T>> : std::true_type {};

template <class... Ts, class F>
PyObject* call_unguarded(const char* callable, const std::array<const char*, sizeof...(Ts)>& names, const ArgView& args,
                         F&& f) {
    constexpr std::size_t N = sizeof...(Ts);
    std::array<Param, N> params{};
    {
        std::size_t i = 0;
        ((params[i] = Param{names[i], !is_std_optional<Ts>::value}, ++i), ...);
    }
    std::array<PyObject*, N + 1> slots{};
    if (!bind_args(callable, params, args, slots.data()))
        return nullptr;
    std::tuple<std::optional<Ts>...> values;
    bool ok = true;
    auto convert_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
        if (!ok)
            return;
        using T = std::tuple_element_t<I, std::tuple<Ts...>>;
        if constexpr (is_std_optional<T>::value) {
            if (!slots[I]) {
                std::get<I>(values).emplace(); // absent optional
                return;
            }
        }
        auto r = from_py<T>(slots[I]);
        if (!r) {
            raise_argument_error(names[I], r.error());
            ok = false;
            return;
        }
        std::get<I>(values).emplace(std::move(*r));
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (convert_one(std::integral_constant<std::size_t, I>{}), ...);
    }
    (std::make_index_sequence<N>{});
    if (!ok)
        return nullptr;
    auto result = std::apply([&](auto&... v) { return f(std::move(*v)...); }, values);
    if constexpr (is_py_result<decltype(result)>::value) {
        if (!result) {
            raise(result.error());
            return nullptr;
        }
        return result_to_py(std::move(*result));
    } else {
        return result_to_py(std::move(result));
    }
}

// Parses the arguments as Ts..., calls f with them and converts its result.
template <class... Ts, class F>
PyObject* call(const char* callable, const std::array<const char*, sizeof...(Ts)>& names, const ArgView& args, F&& f) {
    return boundary([&] { return call_unguarded<Ts...>(callable, names, args, f); });
}

} // namespace pyglue
