/*
 * Binds a call's arguments to a parameter table and raises CPython-style TypeErrors when the call
 * has the wrong shape. bind_args copies positional arguments into slots and places keywords by
 * name through place_keyword, taking them from a dict or from a vectorcall name tuple. It then
 * reports any required parameters still empty. Slots hold borrowed references and must start null.
 * raise_argument_error prefixes a failed conversion's TypeError with the parameter name.
 */
#include "pyglue/args.hpp"

#include <cstring>

namespace pyglue {
namespace {

// Joins names the way Python's messages do: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

bool type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
}

bool place_keyword(const char* callable, std::span<const Param> params, PyObject* key, PyObject* value,
                   PyObject** slots) {
    Py_ssize_t len = 0;
    // A key that is not a str, or one that fails UTF-8 encoding, gives the same TypeError; the
    // encoding error is cleared first.
    const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
    if (!name) {
        PyErr_Clear();
        return type_error(std::string(callable) + " keywords must be strings");
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Length and bytes must both match, so a name that is only a prefix of another does not
        // bind.
        if (std::strlen(params[i].name) == static_cast<std::size_t>(len) &&
            std::memcmp(params[i].name, name, len) == 0) {
            // A filled slot means a positional argument or an earlier keyword already set this
            // parameter.
            if (slots[i])
                return type_error(std::string(callable) + " got multiple values for argument '" + params[i].name + "'");
            slots[i] = value;
            return true;
        }
    }
    return type_error(std::string(callable) + " got an unexpected keyword argument '" + std::string(name, len) + "'");
}

} // namespace

bool bind_args(const char* callable, std::span<const Param> params, const ArgView& args, PyObject** slots) {
    const auto max = static_cast<Py_ssize_t>(params.size());
    // Only excess positional arguments are checked here; too few show up as missing further down.
    // With one required and one optional parameter, three arguments give "takes from 1 to 2
    // positional arguments but 3 were given".
    if (args.npos > max) {
        Py_ssize_t min = 0;
        for (const auto& p : params)
            min += p.required;
        std::string text = std::string(callable) + " takes ";
        text += min == max ? std::to_string(max) : "from " + std::to_string(min) + " to " + std::to_string(max);
        text +=
            " positional arguments but " + std::to_string(args.npos) + (args.npos == 1 ? " was" : " were") + " given";
        return type_error(text);
    }
    for (Py_ssize_t i = 0; i < args.npos; ++i)
        slots[i] = args.pos[i];
    if (args.kwdict) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(args.kwdict, &pos, &k, &v))
            if (!place_keyword(callable, params, k, v, slots))
                return false;
    } else if (args.kwnames) {
        // In vectorcall form the keyword values follow the positional ones in the same array, so
        // value i is pos[npos + i].
        const Py_ssize_t n = PyTuple_GET_SIZE(args.kwnames);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!place_keyword(callable, params, PyTuple_GET_ITEM(args.kwnames, i), args.pos[args.npos + i], slots))
                return false;
    }
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].required && !slots[i])
            missing.push_back(params[i].name);
    if (!missing.empty()) {
        return type_error(std::string(callable) + " missing " + std::to_string(missing.size()) +
                          " required positional argument" + (missing.size() > 1 ? "s" : "") + ": " +
                          quoted_list(missing));
    }
    return true;
}

void raise_argument_error(const char* name, const Error& e) {
    const std::string prefix = std::string("argument '") + name + "': ";
    if (e.kind == ErrorKind::TypeError) {
        PyErr_SetString(PyExc_TypeError, (prefix + e.message).c_str());
        return;
    }
    if (e.kind != ErrorKind::PythonSet) {
        raise(e);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError))
        return; // OverflowError, ValueError, UnicodeEncodeError ... stand unchanged
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing makes value an exception instance, so its str() and its cause can be read.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref original = Ref::steal(value);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    Ref text = Ref::steal(PyObject_Str(original.get()));
    if (!text)
        return;
    Ref message = Ref::steal(PyUnicode_FromFormat("%s%U", prefix.c_str(), text.get()));
    if (!message)
        return;
    Ref wrapped = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!wrapped)
        return;
    // Only the message and the cause carry over to the new TypeError; the original exception
    // itself is not kept.
    if (PyObject* cause = PyException_GetCause(original.get()))
        PyException_SetCause(wrapped.get(), cause); // steals the reference
    PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

} // namespace pyglue
