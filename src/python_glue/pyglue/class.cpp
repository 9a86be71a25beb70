#include "pyglue/class.hpp"

#include <deque>
#include <string>

namespace pyglue::detail {

PyTypeObject* make_type(const char* name, std::size_t basicsize, bool gc, std::vector<PyType_Slot>& slots,
                        std::span<const Property> props, std::vector<PyGetSetDef>& getset, getter get) {
    getset.clear();
    for (const Property& p : props)
        getset.push_back({p.name, get, nullptr, nullptr, const_cast<Property*>(&p)});
    getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, getset.data()});
    slots.push_back({0, nullptr});
    // Created as "builtins.<name>" so that the type gets a __module__ (a bare
    // name leaves it without one, which help() and friends trip over), then
    // the prefix is dropped from tp_name: error texts show the bare name.
    static constexpr std::string_view prefix = "builtins.";
    // CPython before 3.11 keeps PyType_Spec.name as tp_name instead of copying
    // it, so the name lives as long as the types do: for the whole process.
    static auto* names = new std::deque<std::string>;
    const std::string& qualified = names->emplace_back(std::string(prefix) + name);
    const unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | (gc ? Py_TPFLAGS_HAVE_GC : 0);
    PyType_Spec spec{qualified.c_str(), static_cast<int>(basicsize), 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        raise(Error{ErrorKind::InternalFailure, std::string("An error occurred while initializing class ") + name});
        return nullptr;
    }
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    // tp_name points into the stored name (3.10) or into a copy the type owns
    // and frees through its own pointer (3.11 on): either way it may be advanced.
    tp->tp_name += prefix.size();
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

} // namespace pyglue::detail
