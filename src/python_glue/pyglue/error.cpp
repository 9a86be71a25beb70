/*
 * Turns Error values and caught C++ exceptions into pending Python exceptions, and reads a pending
 * Python exception back as text. raise maps each ErrorKind to a built-in exception type or to the
 * lazily created InternalFailure class; the exception is PythonSet, which expects one to be set
 * already. Error texts name a type by the last dotted part of its tp_name.
 */
#include "pyglue/error.hpp"

#include <cstring>
#include <new>

namespace pyglue {

PyObject* internal_failure_type() {
    // Created on first call. A failed creation leaves it null, so the next call tries again.
    static PyObject* type = nullptr; // created with the lock held, never freed
    if (!type) {
        type = PyErr_NewException("zorvel_sdk.InternalFailure", PyExc_BaseException, nullptr);
    }
    return type;
}

namespace {
std::string type_name_of_type(PyObject* type) {
    const char* name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    const char* dot = std::strrchr(name, '.');
    // Example: 'zorvel_sdk.InternalFailure' gives 'InternalFailure', while 'int' has no dot and
    // stays as it is.
    return dot ? dot + 1 : name;
}
} // namespace

void raise(const Error& e) {
    PyObject* type = nullptr;
    switch (e.kind) {
    case ErrorKind::PythonSet:
        // A PythonSet error with nothing pending becomes SystemError, so the caller's null return
        // still carries an exception.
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
    // Invalid UTF-8 in the message becomes replacement characters instead of a decoding failure.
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

std::string native_failure_text(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return "out of memory";
    return e.what();
}

std::string take_exception_text() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalising turns a lazily stored value into an exception instance before str() is called on
    // it.
    PyErr_NormalizeException(&type, &value, &tb);
    std::string out = type ? type_name_of_type(type) : "unknown error";
    if (value) {
        if (PyObject* s = PyObject_Str(value)) {
            Py_ssize_t n = 0;
            if (const char* text = PyUnicode_AsUTF8AndSize(s, &n); text && n > 0)
                out += ": " + std::string(text, static_cast<std::size_t>(n));
            Py_DECREF(s);
        }
    }
    // Fetch already took the original exception, so this clears only an exception raised by str()
    // or by the UTF-8 conversion.
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return out;
}

std::string type_name(PyObject* o) {
    return type_name_of_type(reinterpret_cast<PyObject*>(Py_TYPE(o)));
}

Err<Error> cannot_convert(PyObject* o, const char* target) {
    std::string text = "'";
    text += type_name(o);
    text += "' object cannot be converted to '";
    text += target;
    text += "'";
    return fail(ErrorKind::TypeError, std::move(text));
}

} // namespace pyglue
