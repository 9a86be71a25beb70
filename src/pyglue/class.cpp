/*
 * Builds Python type objects for wrapped records and supplies slot functions that fail with an
 * exception set. make_type turns a property table into a getset table, then appends that table and
 * the terminating entry to the caller's slot list. It creates an immutable heap type from them and
 * gives the type a __module__ of "builtins". Any failure returns nullptr with an exception
 * pending.
 */
#include "pyglue/class.hpp"

namespace pyglue::detail {

PyTypeObject* make_type(const char* name, std::size_t basicsize, std::vector<PyType_Slot>& slots,
                        std::span<const Property> props, std::vector<PyGetSetDef>& getset, getter get) {
    // The table is cleared because the caller's vectors may be reused. Each entry's closure is the
    // Property itself, so one shared getter can tell the properties apart, and props must outlive
    // the type.
    getset.clear();
    for (const Property& p : props)
        getset.push_back({p.name, get, nullptr, nullptr, const_cast<Property*>(&p)});
    getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, getset.data()});
    slots.push_back({0, nullptr});
    PyType_Spec spec{name, static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                     slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    // The creation error is discarded and replaced by an InternalFailure that names the class.
    if (!type) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        raise(Error{ErrorKind::InternalFailure, std::string("An error occurred while initializing class ") + name});
        return nullptr;
    }
    // A type whose name has no dot gets no __module__, which breaks help() and friends.
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* builtins = PyUnicode_InternFromString("builtins");
    if (!builtins || PyDict_SetItemString(tp->tp_dict, "__module__", builtins) < 0) {
        Py_XDECREF(builtins);
        Py_DECREF(type);
        return nullptr;
    }
    Py_DECREF(builtins);
    PyType_Modified(tp);
    return tp;
}

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

PyObject* already_mutably_borrowed() {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return nullptr;
}

PyObject* raise_native(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return PyErr_NoMemory();
    raise(Error{ErrorKind::InternalFailure, e.what()});
    return nullptr;
}

} // namespace pyglue::detail
