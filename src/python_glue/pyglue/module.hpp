#pragma once
// Adding classes and functions to a module: each addition sets the attribute
// and appends the name to the module's __all__.
#include "pyglue/class.hpp"

namespace pyglue {

// Adds `value` (a new reference, consumed) under `name`; false with an exception set on failure.
bool add_to_module(PyObject* module, const char* name, PyObject* value);

template <class R> bool add_class(PyObject* module) {
    PyTypeObject* t = PyClass<R>::type();
    if (!t)
        return false;
    Py_INCREF(t);
    return add_to_module(module, ClassTraits<R>::name, reinterpret_cast<PyObject*>(t));
}

// Adds a built-in function bound to the module; `def` must live for the process.
bool add_function(PyObject* module, PyMethodDef* def, const char* module_name);

} // namespace pyglue
