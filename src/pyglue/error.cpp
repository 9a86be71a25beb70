/*
 * Turns Error values and native exceptions into pending Python exceptions, and builds the texts
 * for failed conversions. raise maps each ErrorKind to a built-in exception class, or to an
 * InternalFailure class created on first use. For PythonSet it only makes sure some exception is
 * already pending.
 */
#include "pyglue/error.hpp"

#include <cstring>
#include <new>

namespace pyglue {

PyObject* internal_failure_type() {
    static PyObject* type = nullptr; // created with the lock held, never freed
    if (!type) {
        // Deriving from BaseException means `except Exception` does not catch it; if creation
        // fails, type stays null and the next call tries again.
        type = PyErr_NewException("zorvel_sdk.InternalFailure", PyExc_BaseException, nullptr);
    }
    return type;
}

void raise(const Error& e) {
    PyObject* type = nullptr;
    switch (e.kind) {
    case ErrorKind::PythonSet:
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        return;
    case ErrorKind::TypeError:
        type = PyExc_TypeError;
        break;
    case ErrorKind::ValueError:
        type = PyExc_ValueError;
        break;
    case ErrorKind::OverflowError:
        type = PyExc_OverflowError;
        break;
    case ErrorKind::KeyError:
        type = PyExc_KeyError;
        break;
    case ErrorKind::RuntimeError:
        type = PyExc_RuntimeError;
        break;
    case ErrorKind::ImportError:
        type = PyExc_ImportError;
        break;
    case ErrorKind::InternalFailure:
        type = internal_failure_type();
        if (!type)
            return; // creating the class failed and set its own exception
        break;
    }
    // Invalid UTF-8 in the message becomes replacement characters instead of making the decode
    // fail.
    PyObject* text = PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()), "replace");
    if (!text)
        return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

PyObject* raise_native(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return PyErr_NoMemory();
    raise(Error{ErrorKind::InternalFailure, e.what()});
    return nullptr;
}

std::string type_name(PyObject* o) {
    const char* name = Py_TYPE(o)->tp_name;
    // Keeps the part after the last dot: "builtins.Foo" gives "Foo", and "int" stays "int".
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

Err<Error> cannot_convert(PyObject* o, const char* target) {
    return fail(ErrorKind::TypeError, "'" + type_name(o) + "' object cannot be converted to '" + target + "'");
}

} // namespace pyglue
