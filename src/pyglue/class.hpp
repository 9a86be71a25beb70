#pragma once
// A Python class from a record plus a table of properties. Instances own a
// copy of the record and a borrow flag; classes have no subclasses, no
// __dict__, no weak references and no docstrings.
#include "pyglue/args.hpp"
#include "pyglue/refs.hpp"
#include "zorvel_talk/debug.hpp"

#include <array>
#include <exception>
#include <new>
#include <span>
#include <vector>

namespace pyglue {

template <class R> struct Instance {
    PyObject_HEAD std::int64_t borrow; // > 0: shared borrows, -1: exclusive borrow
    R value;
};

struct Property {
    const char* name;
    PyObject* (*get)(const void* record);
};

template <class M> struct member_of;
template <class R, class T> struct member_of<T R::*> {
    using record = R;
    using type = T;
};

template <auto Member> PyObject* member_getter(const void* record) {
    using R = typename member_of<decltype(Member)>::record;
    return to_py(static_cast<const R*>(record)->*Member);
}

// A read-only property showing a field as it is.
template <auto Member> constexpr Property prop(const char* name) {
    return {name, &member_getter<Member>};
}

// A read-only property computed by `Fn(const R&) -> PyObject*`.
template <class R, auto Fn> PyObject* fn_getter(const void* record) {
    return Fn(*static_cast<const R*>(record));
}
template <class R, auto Fn> constexpr Property computed(const char* name) {
    return {name, &fn_getter<R, Fn>};
}

// Holds an exclusive borrow of an instance for the duration of a call.
template <class R> class BorrowMut {
  public:
    explicit BorrowMut(Instance<R>* inst) : inst_(inst) { inst_->borrow = -1; }
    BorrowMut(BorrowMut&& o) noexcept : inst_(std::exchange(o.inst_, nullptr)) {}
    BorrowMut& operator=(BorrowMut&&) = delete;
    ~BorrowMut() {
        if (inst_)
            inst_->borrow = 0;
    }
    R& operator*() const { return inst_->value; }
    R* operator->() const { return &inst_->value; }

  private:
    Instance<R>* inst_;
};

namespace detail {
template <class R>
concept HasConstructor = requires(const ArgView& a) {
    ClassTraits<R>::construct(a);
};
template <class R>
concept HasStr = requires(const R& r) {
    ClassTraits<R>::str(r);
};
template <class R>
concept HasProperties = requires {
    ClassTraits<R>::properties;
};

PyTypeObject* make_type(const char* name, std::size_t basicsize, bool gc, std::vector<PyType_Slot>& slots,
                        std::span<const Property> props, std::vector<PyGetSetDef>& getset, getter get);
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*);
PyObject* already_mutably_borrowed();
} // namespace detail

template <class R> class PyClass {
  public:
    using Traits = ClassTraits<R>;

    // The class's type object, created on first use; nullptr with an exception set on failure.
    static PyTypeObject* type() {
        static PyTypeObject* t = nullptr; // created once with the lock held, lives for the process
        if (!t)
            t = create();
        return t;
    }

    static bool check(PyObject* o) {
        PyTypeObject* t = type();
        return t && Py_TYPE(o) == t;
    }

    // A new instance owning `value`; nullptr with an exception set on failure.
    static PyObject* wrap(R value) {
        PyTypeObject* t = type();
        if (!t)
            return nullptr;
        auto* o = reinterpret_cast<Instance<R>*>(t->tp_alloc(t, 0));
        if (!o)
            return nullptr;
        o->borrow = 0;
        new (&o->value) R(std::move(value));
        return reinterpret_cast<PyObject*>(o);
    }

    // The record of an instance of exactly this class, copied under a shared borrow.
    static PyResult<R> copy_from(PyObject* o) {
        if (!check(o))
            return PyErr_Occurred() ? python_error() : cannot_convert(o, Traits::name);
        auto* inst = reinterpret_cast<Instance<R>*>(o);
        if (inst->borrow < 0)
            return fail(ErrorKind::RuntimeError, "Already mutably borrowed");
        return R(inst->value);
    }

    static PyResult<BorrowMut<R>> borrow_mut(PyObject* o) {
        if (!check(o))
            return PyErr_Occurred() ? python_error() : cannot_convert(o, Traits::name);
        auto* inst = reinterpret_cast<Instance<R>*>(o);
        if (inst->borrow != 0)
            return fail(ErrorKind::RuntimeError, "Already borrowed");
        return BorrowMut<R>(inst);
    }

  private:
    static PyTypeObject* create() {
        static std::vector<PyType_Slot> slots;
        static std::vector<PyGetSetDef> getset;
        slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)}};
        if constexpr (holds_refs<R>) {
            slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse)});
            slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear)});
        }
        if constexpr (detail::HasConstructor<R>)
            slots.push_back({Py_tp_new, reinterpret_cast<void*>(&construct)});
        else
            slots.push_back({Py_tp_new, reinterpret_cast<void*>(&detail::no_constructor)});
        if constexpr (detail::HasStr<R>)
            slots.push_back({Py_tp_str, reinterpret_cast<void*>(&str)});
        else
            slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr)});
        std::span<const Property> props;
        if constexpr (detail::HasProperties<R>)
            props = Traits::properties;
        return detail::make_type(Traits::name, sizeof(Instance<R>), holds_refs<R>, slots, props, getset, &get);
    }

    // Records that hold Python objects take part in the cyclic garbage collector.
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        return for_each_ref(reinterpret_cast<Instance<R>*>(self)->value,
                            [&](Ref& r) { return r ? visit(r.get(), arg) : 0; });
    }

    static int clear(PyObject* self) {
        for_each_ref(reinterpret_cast<Instance<R>*>(self)->value, [](Ref& r) {
            r.reset();
            return 0;
        });
        return 0;
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        if constexpr (holds_refs<R>)
            PyObject_GC_UnTrack(self);
        reinterpret_cast<Instance<R>*>(self)->value.~R();
        tp->tp_free(self);
        Py_DECREF(tp);
    }

    static PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
        return guarded([&] { return Traits::construct(ArgView::from_tuple(args, kwargs)); });
    }

    // Runs f(record) under a shared borrow.
    template <class F> static PyObject* with_shared(PyObject* self, F&& f) {
        auto* inst = reinterpret_cast<Instance<R>*>(self);
        if (inst->borrow < 0)
            return detail::already_mutably_borrowed();
        ++inst->borrow;
        PyObject* out = guarded([&] { return f(inst->value); });
        --inst->borrow;
        return out;
    }

    static PyObject* get(PyObject* self, void* closure) {
        const auto* p = static_cast<const Property*>(closure);
        return with_shared(self, [&](const R& r) { return p->get(&r); });
    }

    static PyObject* repr(PyObject* self) {
        return with_shared(self, [](const R& r) { return to_py(zorvel_talk::debug::to_string(r)); });
    }

    static PyObject* str(PyObject* self) {
        return with_shared(self, [](const R& r) { return to_py(std::string(Traits::str(r))); });
    }
};

// Parses a constructor's arguments as Ts... and builds the instance from f's record.
template <class R, class... Ts, class F>
PyObject* construct_with(const ArgView& args, const std::array<const char*, sizeof...(Ts)>& names, F&& f) {
    static const std::string callable = std::string(ClassTraits<R>::name) + ".__new__()";
    return call<Ts...>(callable.c_str(), names, args, std::forward<F>(f));
}

} // namespace pyglue
