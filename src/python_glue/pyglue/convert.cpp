/*
 * Converts a str to a UTF-8 std::string and any object with __index__ to a 64-bit integer, for
 * from_py to build on.
 */
#include "pyglue/convert.hpp"

namespace pyglue {

PyResult<std::string> string_from_py(PyObject* o) {
    if (!PyUnicode_Check(o))
        return cannot_convert(o, "PyString");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (!data)
        return python_error(); // lone surrogates: the UnicodeEncodeError stands
    return std::string(data, static_cast<std::size_t>(size));
}

PyResult<std::int64_t> index_from_py(PyObject* o) {
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index)
        return python_error();
    const long long v = PyLong_AsLongLong(index.get());
    // A result of -1 is also a valid value, so only a pending exception, such as an overflow,
    // marks failure.
    if (v == -1 && PyErr_Occurred())
        return python_error();
    return static_cast<std::int64_t>(v);
}

} // namespace pyglue
