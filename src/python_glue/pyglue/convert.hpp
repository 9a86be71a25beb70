/*
 * Converts between Python objects and native values by choosing a branch at compile time from the
 * native type. from_py returns failures as PyResult errors, while to_py returns a new reference or
 * null with an exception set. Containers and optionals recurse into from_py or to_py for each
 * item, so nested types such as optional<vector<string>> convert by composition. Records with a
 * ClassTraits specialisation go through PyClass, and any other type stops compilation at the final
 * static_assert.
 */
#pragma once
// Conversions between Python objects and native values, with the error texts
// of the Python contract.
#include "pyglue/error.hpp"
#include "pyglue/ref.hpp"
#include "zorvel_talk/describe.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace pyglue {

// Specialise with `static constexpr const char* name` (and the class's table,
// see class.hpp) to make record R a Python class.
template <class R> struct ClassTraits;
template <class R> class PyClass;
template <class R> class BorrowMut;
template <class T> struct is_borrow_mut : std::false_type {};
template <class R> struct is_borrow_mut<BorrowMut<R>> : std::true_type {};

template <class R>
concept HasClass = requires {
    ClassTraits<R>::name;
};

template <class T> struct is_std_vector : std::false_type {};
template <class T> struct is_std_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_std_optional : std::false_type {};
template <class T> struct is_std_optional<std::optional<T>> : std::true_type {};
// is_std_map matches only string-keyed maps, the only kind from_py builds; is_any_map accepts any
// key type and is used only by to_py.
template <class T> struct is_std_map : std::false_type {};
template <class V> struct is_std_map<std::map<std::string, V>> : std::true_type {};
template <class T> struct is_any_map : std::false_type {};
template <class K, class V> struct is_any_map<std::map<K, V>> : std::true_type {};

PyResult<std::string> string_from_py(PyObject* o);
PyResult<std::int64_t> index_from_py(PyObject* o);

// Python value -> native value. On failure the error is a value (or a set
// Python exception for CPython's own errors).
template <class T> PyResult<T> from_py(PyObject* o) {
    // The object itself is kept under a new reference, so this branch cannot fail.
    if constexpr (std::is_same_v<T, Ref>) {
        return Ref::borrow(o);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return string_from_py(o);
    } else if constexpr (std::is_same_v<T, bool>) {
        // Only the exact True and False objects pass, so an int such as 1 is refused. This branch
        // must come before the unsigned one, since bool is an unsigned integral type.
        if (!PyBool_Check(o))
            return cannot_convert(o, "PyBool");
        return o == Py_True;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        auto v = index_from_py(o);
        if (!v)
            return v.take_error();
        // Range check after widening to int64: for std::uint8_t, both 300 and -1 give
        // OverflowError. An int beyond the int64 range has already failed inside index_from_py.
        if (*v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<T>::max())
            return fail(ErrorKind::OverflowError, "out of range integral type conversion attempted");
        return static_cast<T>(*v);
    } else if constexpr (is_std_optional<T>::value) {
        // None becomes an empty optional; anything else converts as the inner type.
        if (o == Py_None)
            return T{};
        auto v = from_py<typename T::value_type>(o);
        if (!v)
            return v.take_error();
        return T{std::move(*v)};
    } else if constexpr (is_std_vector<T>::value) {
        using Item = typename T::value_type;
        // A str passes the sequence check, so it is refused here rather than split into
        // one-character items.
        if (PyUnicode_Check(o))
            return fail(ErrorKind::TypeError, "'str' object cannot be converted to a list");
        if constexpr (std::is_same_v<Item, std::uint8_t>) {
            // bytes copy straight into a byte vector; other sequences, bytearray included, are
            // converted item by item below.
            if (PyBytes_Check(o)) {
                auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
                return T(p, p + PyBytes_GET_SIZE(o));
            }
        }
        if (!PySequence_Check(o))
            return cannot_convert(o, "Sequence");
        const Py_ssize_t n = PySequence_Size(o);
        if (n < 0)
            return python_error();
        T out;
        // Only a list or a tuple is sure to hold what its length claims.
        constexpr Py_ssize_t UNSURE_RESERVE = 4096;
        // Example: a custom sequence whose length claims 1000000 reserves only 4096 slots, so a
        // false length cannot force a huge allocation before any item is read.
        out.reserve(
            static_cast<std::size_t>(PyList_CheckExact(o) || PyTuple_CheckExact(o) ? n : std::min(n, UNSURE_RESERVE)));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // GetItem gives a new reference, which Ref releases after the item is converted or on
            // an early return.
            Ref item = Ref::steal(PySequence_GetItem(o, i));
            if (!item)
                return python_error();
            auto v = from_py<Item>(item.get());
            if (!v)
                return v.take_error();
            out.push_back(std::move(*v));
        }
        return out;
    } else if constexpr (is_std_map<T>::value) {
        if (!PyDict_Check(o))
            return cannot_convert(o, "PyDict");
        T out;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        // PyDict_Next lends borrowed references, so none are released here; a non-str key fails
        // with the 'PyString' conversion error.
        while (PyDict_Next(o, &pos, &k, &v)) {
            auto key = string_from_py(k);
            if (!key)
                return key.take_error();
            auto value = from_py<typename T::mapped_type>(v);
            if (!value)
                return value.take_error();
            out.insert_or_assign(std::move(*key), std::move(*value));
        }
        return out;
    } else if constexpr (is_borrow_mut<T>::value) {
        // The record type is taken from what BorrowMut<R> dereferences to.
        return PyClass<std::decay_t<decltype(*std::declval<T>())>>::borrow_mut(o);
    } else if constexpr (HasClass<T>) {
        return PyClass<T>::copy_from(o);
    } else {
        static_assert(sizeof(T) == 0, "no conversion from Python for this type");
    }
}

// A new list of n items, item i made by item(i) (a new reference, or null on
// failure); null with an exception set on failure.
template <class F> PyObject* new_list(std::size_t n, F&& item) {
    // PyList_New leaves every slot null; if an item fails, the DECREF frees the items already
    // stored and skips the null slots.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list)
        return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* o = item(i);
        if (!o) {
            Py_DECREF(list);
            return nullptr;
        }
        // SET_ITEM takes over the reference returned by item(i) without adding one.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), o);
    }
    return list;
}

// Native value -> new Python object, or nullptr with a Python exception set.
template <class T> PyObject* to_py(const T& v) {
    if constexpr (std::is_same_v<T, Ref>) {
        // An empty Ref becomes None; the INCREF gives the caller its own reference in both cases.
        PyObject* o = v.get() ? v.get() : Py_None;
        Py_INCREF(o);
        return o;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
    } else if constexpr (std::is_same_v<T, bool>) {
        return PyBool_FromLong(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        // Signed types widen to long long and unsigned ones to unsigned long long, so every
        // standard integer width fits without loss.
        return PyLong_FromLongLong(v);
    } else if constexpr (std::is_integral_v<T>) {
        return PyLong_FromUnsignedLongLong(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return PyFloat_FromDouble(static_cast<double>(v));
    } else if constexpr (zorvel_talk::describe::DescribedEnum<T>) {
        // Described enums go out as their name string, not as their numeric value.
        auto name = zorvel_talk::describe::enum_name(v);
        return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    } else if constexpr (is_std_optional<T>::value) {
        if (!v)
            Py_RETURN_NONE;
        return to_py(*v);
    } else if constexpr (is_std_vector<T>::value) {
        return new_list(v.size(), [&](std::size_t i) { return to_py(v[i]); });
    } else if constexpr (is_any_map<T>::value) {
        PyObject* dict = PyDict_New();
        if (!dict)
            return nullptr;
        for (const auto& [key, value] : v) {
            // Keys also go through to_py, so any convertible key type works. Both results are
            // stolen, so an early return releases whatever was made, and SetItem adds its own
            // references.
            Ref k = Ref::steal(to_py(key));
            Ref val = Ref::steal(to_py(value));
            if (!k || !val || PyDict_SetItem(dict, k.get(), val.get()) < 0) {
                Py_DECREF(dict);
                return nullptr;
            }
        }
        return dict;
    } else if constexpr (HasClass<T>) {
        // wrap takes the record by value, so v is copied into the new Python object.
        return PyClass<T>::wrap(T(v));
    } else {
        static_assert(sizeof(T) == 0, "no conversion to Python for this type");
    }
}

} // namespace pyglue
