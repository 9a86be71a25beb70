#pragma once
#include "pyglue/python.hpp"

namespace zorvel_sdk::py_ws {

// deserialize_usb_meta(msg): a USB metadata message as {"state": ..., "additional": {...}}.
PyObject* deserialize_usb_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// deserialize_available_modules_from_metadata(msg): the positions of the occupied module slots.
PyObject* deserialize_available_modules_from_metadata(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                      PyObject* kwnames);

} // namespace zorvel_sdk::py_ws
