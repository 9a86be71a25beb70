#pragma once
// Native worker threads that call into Python. Each keeps one Python thread
// state for its life and swaps the interpreter lock in and out around Python
// work. Once the interpreter has begun to finish, they no longer touch it.
#include "pyglue/ref.hpp"

#include <chrono>
#include <mutex>

namespace pyglue {

// Nothing here runs Python code or takes the lock from a destructor: see ref.hpp.
class PythonThread {
  public:
    // Call on the worker thread itself. Leaves the lock released.
    PythonThread();
    // Drops the thread state; call at the end of the thread's work (not from a destructor).
    void finish();
    PythonThread(const PythonThread&) = delete;
    PythonThread& operator=(const PythonThread&) = delete;

    // Takes the lock; false once the interpreter is finishing (skip the Python work then).
    bool acquire();
    void release();
    // The thread is being unwound by the interpreter: never touch Python again.
    void abandon() { active_ = false; }

  private:
    PyGILState_STATE state_{};
    PyThreadState* saved_ = nullptr;
    bool active_ = false;
    bool held_ = false;
};

// Holds the lock of a PythonThread, when it could be taken, until the end of
// the scope or an earlier release(). Deferred, it is taken only when Python
// work comes (ensure()), so that one acquisition can serve several items.
class Gil {
  public:
    explicit Gil(PythonThread& t) : t_(t) { ensure(); }
    Gil(PythonThread& t, std::defer_lock_t) : t_(t) {}
    ~Gil() { release(); }
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

    bool ensure() {
        if (!held_)
            held_ = t_.acquire();
        return held_;
    }
    void release() {
        if (held_)
            t_.release();
        held_ = false;
    }
    explicit operator bool() const { return held_; }

  private:
    PythonThread& t_;
    bool held_ = false;
};

// True while the runtime is finalizing: only the finalizing thread runs Python then.
bool runtime_finalizing();

// The worker threads that the exit hook stops and waits for.
void worker_started();
void worker_finished();
// In a child process after fork(): no worker runs there.
void forget_workers_after_fork();
// Waits, without the lock, until no counted worker runs; false on time-out.
bool wait_for_workers(std::chrono::milliseconds timeout);

class WorkerCount {
  public:
    WorkerCount() = default; // counted by the spawner via worker_started()
    ~WorkerCount() { worker_finished(); }
    WorkerCount(const WorkerCount&) = delete;
    WorkerCount& operator=(const WorkerCount&) = delete;
};

} // namespace pyglue
