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
Workers* g_workers = new Workers; // never destroyed: detached threads outlive static destructors
Workers& workers() {
    return *g_workers;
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
    mark_worker_thread();
    drain_deferred_releases();
    saved_ = PyEval_SaveThread();
    active_ = true;
}

void PythonThread::finish() {
    if (!active_ || runtime_finalizing() || (!held_ && interpreter_done())) {
        active_ = false;
        return; // its thread state goes with the interpreter
    }
    if (!held_)
        PyEval_RestoreThread(saved_);
    held_ = true;
    drain_deferred_releases();
    active_ = held_ = false;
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

void forget_workers_after_fork() {
    g_workers = new Workers; // the parent's threads do not exist here; its lock may be held for good
}

bool wait_for_workers(std::chrono::milliseconds timeout) {
    auto& w = workers();
    std::unique_lock lock(w.mutex);
    return w.cv.wait_for(lock, timeout, [&] { return w.running == 0; });
}

} // namespace pyglue
