#pragma once
// Failures at the Python boundary, as values until they are raised.
#include "pyglue/python.hpp"
#include "zorvel_talk/result.hpp"

#include <exception>
#include <string>

namespace pyglue {

enum class ErrorKind {
    PythonSet, // a Python exception is already set
    TypeError,
    ValueError,
    OverflowError,
    KeyError,
    RuntimeError,
    ImportError,
    InternalFailure,
};

struct Error {
    ErrorKind kind = ErrorKind::PythonSet;
    std::string message;
};

template <class T> using PyResult = zorvel_talk::Result<T, Error>;
using zorvel_talk::Err;
using zorvel_talk::Unit;

inline Err<Error> python_error() {
    return {Error{ErrorKind::PythonSet, {}}};
}
inline Err<Error> fail(ErrorKind kind, std::string message) {
    return {Error{kind, std::move(message)}};
}

// The system's own exception for internal failures: derives from BaseException,
// created on first use and kept for the life of the process.
PyObject* internal_failure_type();

// Sets the Python exception for `e` (nothing to do when one is already set).
void raise(const Error& e);

// A C++ exception caught at the Python boundary, as a Python exception:
// MemoryError for allocation failure, else InternalFailure with its text. Returns nullptr.
PyObject* raise_native(const std::exception& e);

// The one boundary between C++ exceptions and Python: every entry point that
// Python calls (constructors, functions, getters, __repr__, __str__) runs its
// work `f` (returning a new reference or null) inside it.
template <class F> PyObject* boundary(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return raise_native(e);
    }
}

// The text of a C++ exception caught on a worker thread, for the reason of an ending.
std::string native_failure_text(const std::exception& e);

// "<Type>: <text>" of the pending Python exception, which is cleared; with the lock held.
std::string take_exception_text();

// The Python type name of `o` as error texts show it (for example "int").
std::string type_name(PyObject* o);

// "'<type>' object cannot be converted to '<target>'"
Err<Error> cannot_convert(PyObject* o, const char* target);

} // namespace pyglue
