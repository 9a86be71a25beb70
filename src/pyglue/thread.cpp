/*
 * Lets native threads run Python code. PythonThread attaches a thread state on construction and
 * gives the lock back at once; acquire and release take and return the lock around Python work,
 * and the destructor retakes it to release the state. Deferred reference releases are drained each
 * time the lock is obtained. A process-wide worker counter lets shutdown wait for those threads.
 */
#include "pyglue/thread.hpp"

#include <condition_variable>
#include <mutex>

namespace pyglue {
namespace {

struct Workers {
    std::mutex mutex;
    std::condition_variable cv;
    long running = 0;
};
Workers& workers() {
    static auto* w = new Workers; // never destroyed: detached threads outlive static destructors
    return *w;
}

} // namespace

bool runtime_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

PythonThread::PythonThread() {
    if (interpreter_done())
        return;
    state_ = PyGILState_Ensure();
    drain_deferred_releases();
    saved_ = PyEval_SaveThread();
    active_ = true;
}

PythonThread::~PythonThread() {
    if (!active_ || runtime_finalizing())
        return;
    // PyGILState_Release needs the lock, so it is retaken first unless acquire left it held.
    if (!held_) {
        if (interpreter_done())
            return; // its thread state goes with the interpreter
        PyEval_RestoreThread(saved_);
    }
    drain_deferred_releases();
    PyGILState_Release(state_);
}

bool PythonThread::acquire() {
    if (!active_ || interpreter_done())
        return false;
    PyEval_RestoreThread(saved_);
    held_ = true;
    drain_deferred_releases();
    return true;
}

void PythonThread::release() {
    if (!held_)
        return;
    held_ = false;
    if (runtime_finalizing())
        return; // being unwound by the interpreter: it holds the lock, not us
    saved_ = PyEval_SaveThread();
}

void worker_started() {
    auto& w = workers();
    std::lock_guard lock(w.mutex);
    ++w.running;
}

void worker_finished() {
    auto& w = workers();
    std::lock_guard lock(w.mutex);
    if (--w.running == 0)
        w.cv.notify_all();
}

bool wait_for_workers(std::chrono::milliseconds timeout) {
    auto& w = workers();
    std::unique_lock lock(w.mutex);
    // False means the timeout passed with workers still running; the predicate absorbs spurious
    // wakeups.
    return w.cv.wait_for(lock, timeout, [&] { return w.running == 0; });
}

} // namespace pyglue
