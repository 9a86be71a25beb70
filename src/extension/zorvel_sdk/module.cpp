// The extension module's entry point: registers the classes and functions.
#include "pyglue/module.hpp"
#include "pyglue/function.hpp"
#include "pyglue/thread.hpp"
#include "zorvel_sdk/command/command.hpp"
#include "zorvel_sdk/connection.hpp"
#include "zorvel_sdk/metadata_functions.hpp"
#include "zorvel_sdk/request.hpp"
#include "zorvel_sdk/response.hpp"

#include <pthread.h>

namespace zorvel_sdk {
namespace {

// Takes no arguments and returns an empty Unit; registered as the Python function `test`.
pyglue::Unit test() {
    return {};
}

// Run by Python's atexit: stop the connections still running and give their
// threads a moment to deliver the end signal, then keep every thread away
// from the interpreter for good.
PyObject* at_exit(PyObject*, PyObject*) {
    PyObject* out = pyglue::boundary([] {
        stop_all_connections();
        // The interpreter lock is released while waiting, up to five seconds, so worker threads
        // that need it to deliver their end signal can take it; it is taken back before the lambda
        // returns None.
        PyThreadState* saved = PyEval_SaveThread();
        pyglue::wait_for_workers(std::chrono::seconds(5));
        PyEval_RestoreThread(saved);
        Py_RETURN_NONE;
    });
    // Runs after boundary returns even if the lambda failed, so no worker reaches the interpreter
    // once exit has begun.
    pyglue::mark_interpreter_done(); // whatever happened above
    return out;
}

// A forked child has only the forking thread: it must neither wait for the
// parent's workers nor take a lock that one of them held at the fork.
void after_fork_in_child() {
    // Runs in the child process only; it drops the inherited bookkeeping instead of stopping
    // threads that do not exist there.
    forget_connections_after_fork();
    pyglue::forget_workers_after_fork();
    pyglue::forget_deferred_releases_after_fork();
}

using pyglue::function;

// Each entry names the Python function, the C++ function it calls and its keyword argument names
// in order.
PyMethodDef functions[] = {
    function<"text_message", &text_message, "msg">(),
    function<"request_message", &request_message, "msg">(),
    function<"connect_websocket", &connect_websocket, "connection">(),
    function<"_connect_websocket", &connect_websocket_with, "connection", "keepalive", "cafile", "verify", "certfile",
             "keyfile", "password", "headers">(),
    function<"deserialize_usb_meta", &deserialize_usb_meta, "msg">(),
    function<"deserialize_available_modules_from_metadata", &deserialize_available_modules_from_metadata, "msg">(),
    function<"test", &test>(),
};

// Kept at namespace scope because the function object created from it keeps a pointer to this
// definition for as long as the hook lives.
PyMethodDef at_exit_def = {"_zorvel_sdk_at_exit", &at_exit, METH_NOARGS, nullptr};

// Returns false, with the Python error still set, if importing atexit, creating the hook or
// calling atexit.register fails.
bool register_at_exit() {
    pyglue::Ref atexit = pyglue::Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit)
        return false;
    pyglue::Ref hook = pyglue::Ref::steal(PyCFunction_New(&at_exit_def, nullptr));
    if (!hook)
        return false;
    pyglue::Ref r = pyglue::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return static_cast<bool>(r);
}

// Module named "_sdk" with an empty docstring and no per-module state.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_sdk", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

bool initialized = false;

PyObject* init() {
    pyglue::Ref module = pyglue::Ref::steal(PyModule_Create(&module_def));
    if (!module) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "creating the module failed");
        return nullptr;
    }
    // A second initialization in the same process fails with ImportError; the module just created
    // is released by its Ref.
    if (initialized) {
        PyErr_SetString(PyExc_ImportError, "the _sdk module may only be initialized once per interpreter process");
        return nullptr;
    }
    initialized = true;
    PyObject* m = module.get();
    // The && chain stops at the first failing registration, leaving that failure's Python error in
    // place.
    bool ok = pyglue::add_class<Connection>(m) && pyglue::add_class<Response>(m) && pyglue::add_class<Request>(m) &&
              pyglue::add_class<ClientMessage>(m) && pyglue::add_class<zorvel_talk_python::Field>(m) &&
              pyglue::add_class<Subscription>(m) && pyglue::add_class<zorvel_talk_python::Module>(m) &&
              pyglue::add_class<Plugin>(m) && pyglue::add_class<zorvel_talk_python::Metadata>(m) &&
              pyglue::add_class<MetadataSubscription>(m) && pyglue::add_class<command::TavrenSerialNumbers>(m);
    for (PyMethodDef& def : functions)
        ok = ok && pyglue::add_function(m, &def, "_sdk");
    ok = ok && register_at_exit();
    // The fork handler is registered only after everything else has succeeded; pthread_atfork
    // reports failure through a nonzero return, not a Python error, so one is set here.
    if (ok && pthread_atfork(nullptr, nullptr, &after_fork_in_child) != 0) {
        PyErr_SetString(PyExc_ImportError, "the _sdk module could not register its fork handler");
        ok = false;
    }
    // CPython requires an exception whenever init returns null, so one is supplied if no earlier
    // step set it.
    if (!ok) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "initialising the module failed without an exception");
        return nullptr;
    }
    return module.release();
}

} // namespace
} // namespace zorvel_sdk

// Exported with default visibility so the interpreter can find PyInit__sdk by name even when other
// symbols are hidden.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__sdk() {
    return pyglue::boundary(zorvel_sdk::init);
}
