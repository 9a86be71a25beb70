/*
 * Adds objects and built-in functions as module attributes, recording public names in the module's
 * __all__ list, which is created on first need.
 */
#include "pyglue/module.hpp"

namespace pyglue {

bool add_to_module(PyObject* module, const char* name, PyObject* value) {
    // Stolen first, so the value is released on every failing return.
    Ref owned = Ref::steal(value);
    if (!owned)
        return false;
    PyObject* dict = PyModule_GetDict(module);
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    if (!all) {
        Ref fresh = Ref::steal(PyList_New(0));
        if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0)
            return false;
        all = fresh.get();
    }
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key || (name[0] != '_' && PyList_Append(all, key.get()) < 0)) // private names stay out of __all__
        return false;
    return PyObject_SetAttr(module, key.get(), owned.get()) == 0;
}

bool add_function(PyObject* module, PyMethodDef* def, const char* module_name) {
    Ref name = Ref::steal(PyUnicode_FromString(module_name));
    if (!name)
        return false;
    // The function is bound to the module as self, and the module name becomes its __module__.
    return add_to_module(module, def->ml_name, PyCFunction_NewEx(def, module, name.get()));
}

} // namespace pyglue
