#include "pyglue/ref.hpp"

#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

namespace pyglue {
namespace {

std::atomic<bool> g_done{false};

struct Deferred {
    std::mutex mutex;
    std::vector<PyObject*> items;
    std::atomic<std::size_t> count{0};
};
// Never destroyed: detached threads may still release references while the
// process runs its static destructors.
Deferred* g_deferred = new Deferred;
Deferred& deferred() {
    return *g_deferred;
}

thread_local bool t_worker = false;

} // namespace

bool interpreter_done() {
    return g_done.load(std::memory_order_acquire);
}
void mark_interpreter_done() {
    g_done.store(true, std::memory_order_release);
}

void release_ref(PyObject* o) {
    if (!o)
        return;
    if (interpreter_done())
        return; // the interpreter has finished; the object's memory goes with it
    if (PyGILState_Check() && (!t_worker || Py_REFCNT(o) > 1)) {
        Py_DECREF(o); // frees nothing on a worker thread: runs no Python code
        return;
    }
    auto& d = deferred();
    std::lock_guard lock(d.mutex);
    d.items.push_back(o);
    d.count.store(d.items.size(), std::memory_order_release);
}

void drain_deferred_releases() {
    auto& d = deferred();
    if (d.count.load(std::memory_order_acquire) == 0)
        return;
    std::vector<PyObject*> items;
    {
        std::lock_guard lock(d.mutex);
        items.swap(d.items);
        d.count.store(0, std::memory_order_release);
    }
    for (PyObject* o : items)
        Py_DECREF(o);
}

void mark_worker_thread() {
    t_worker = true;
}

void forget_deferred_releases_after_fork() {
    g_deferred = new Deferred; // the old one may be locked for good; its few objects stay alive
}

PyObject* MethodName::get() {
    if (!interned_)
        interned_ = PyUnicode_InternFromString(text_);
    return interned_;
}

Ref call_method(PyObject* o, MethodName& name, PyObject* arg) {
    PyObject* n = name.get();
    if (!n)
        return Ref();
    return Ref::steal(arg ? PyObject_CallMethodOneArg(o, n, arg) : PyObject_CallMethodNoArgs(o, n));
}

void debug_render(std::string& out, const Ref& r) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(r.get()), 16);
    out += "Py(0x";
    out.append(buf, res.ptr);
    out += ')';
}

} // namespace pyglue
