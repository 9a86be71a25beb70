#pragma once
// Owning Python references that are safe to drop on any thread: a release
// without the interpreter lock is queued and performed the next time a thread
// takes the lock (or never, once the interpreter has finished). On a worker
// thread, the last reference is queued too: freeing an object may run Python
// code (finalizers), which must never run inside a destructor there, since an
// interpreter that is finishing ends the thread with a forced unwind, and a
// forced unwind leaving a destructor terminates the process.
#include "pyglue/python.hpp"

#include <string>
#include <utility>

namespace pyglue {

// True once the interpreter has begun to finish: no thread may touch it then.
bool interpreter_done();
void mark_interpreter_done();

// Releases `o` now when that cannot run Python code on a worker thread, else defers it.
void release_ref(PyObject* o);
// Performs the deferred releases; call with the interpreter lock held, never from a destructor.
void drain_deferred_releases();
// Marks the calling thread as a worker thread (see above).
void mark_worker_thread();
// In a child process after fork(): forget the releases the parent had queued
// (their lock may have been held by a thread that does not exist here).
void forget_deferred_releases_after_fork();

class Ref {
  public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    static Ref none() { return borrow(Py_None); }

    // Copying takes a new reference, so the copying thread must hold the lock.
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() {
        if (p_)
            release_ref(std::exchange(p_, nullptr));
    }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// A method name, interned on first use (with the lock held) and kept for the process.
class MethodName {
  public:
    explicit constexpr MethodName(const char* text) : text_(text) {}
    // Null with an exception set when it cannot be made.
    PyObject* get();

  private:
    const char* text_;
    PyObject* interned_ = nullptr;
};

// o.<name>(arg), or o.<name>() without `arg`: the result, or null with an exception set.
Ref call_method(PyObject* o, MethodName& name, PyObject* arg = nullptr);

// Debug notation of a stored Python object: its address.
void debug_render(std::string& out, const Ref& r);

} // namespace pyglue
