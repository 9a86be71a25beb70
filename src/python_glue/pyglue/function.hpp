#pragma once
// Module functions declared once: the name, the parameter names and the native
// function give the method entry, the text signature and the argument parsing.
//
//     pyglue::function<"text_message", &text_message, "msg">()
//
// makes text_message(msg) from `ClientMessage text_message(std::string)`: its
// parameter types say how each argument is converted (std::optional<T> for an
// optional one), and its result is converted back (a PyResult raises its error).
#include "pyglue/args.hpp"

#include <algorithm>
#include <array>

namespace pyglue {

// A text usable as a template argument.
template <std::size_t N> struct Text {
    char s[N]{};
    constexpr Text(const char (&in)[N]) { std::copy_n(in, N, s); }
    static constexpr std::size_t size = N - 1;
};

namespace detail {

template <class F> struct fn_traits;
template <class R, class... A> struct fn_traits<R (*)(A...)> {
    static constexpr std::size_t arity = sizeof...(A);
    template <class G>
    static PyObject* call(const char* callable, const std::array<const char*, arity>& names, const ArgView& args,
                          G&& g) {
        return pyglue::call<std::decay_t<A>...>(callable, names, args, std::forward<G>(g));
    }
};

// "name(a, b)\n--\n\n": the docstring that holds only the text signature.
template <Text Name, Text... Params> constexpr auto make_doc() {
    constexpr std::size_t n =
        Name.size + 1 + (Params.size + ... + 0) + (sizeof...(Params) > 0 ? 2 * (sizeof...(Params) - 1) : 0) + 6;
    std::array<char, n + 1> out{};
    std::size_t i = 0;
    auto put = [&](const char* s, std::size_t k) {
        for (std::size_t j = 0; j < k; ++j)
            out[i++] = s[j];
    };
    put(Name.s, Name.size);
    put("(", 1);
    std::size_t k = 0;
    ((put(", ", k++ > 0 ? 2 : 0), put(Params.s, Params.size)), ...);
    put(")\n--\n\n", 6);
    return out;
}
template <Text Name, Text... Params> inline constexpr auto doc = make_doc<Name, Params...>();

// "name()": how call-shape errors name the function.
template <Text Name> constexpr auto make_callable() {
    std::array<char, Name.size + 3> out{};
    std::copy_n(Name.s, Name.size, out.begin());
    out[Name.size] = '(';
    out[Name.size + 1] = ')';
    return out;
}
template <Text Name> inline constexpr auto callable = make_callable<Name>();

template <Text Name, auto F, Text... Params>
PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using T = fn_traits<decltype(F)>;
    static_assert(T::arity == sizeof...(Params), "one name per parameter");
    return boundary(
        [&] { return T::call(callable<Name>.data(), {Params.s...}, ArgView::from_fastcall(args, nargs, kwnames), F); });
}

template <auto F> PyObject* noargs(PyObject*, PyObject*) {
    return boundary([] { return result_to_py(F()); });
}

} // namespace detail

// The method entry of a module function; it lives in static storage for the process.
template <Text Name, auto F, Text... Params> PyMethodDef function() {
    if constexpr (sizeof...(Params) == 0)
        return {Name.s, &detail::noargs<F>, METH_NOARGS, detail::doc<Name>.data()};
    else
        return {Name.s,
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fastcall<Name, F, Params...>)),
                METH_FASTCALL | METH_KEYWORDS, detail::doc<Name, Params...>.data()};
}

} // namespace pyglue
