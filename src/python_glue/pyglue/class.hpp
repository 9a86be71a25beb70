#pragma once
// A Python class from a record's description. Instances own a copy of the
// record and a borrow flag; classes have no subclasses, no __dict__, no weak
// references and no docstrings.
//
// A class is one declaration: ClassTraits<R> derived from Record<R>. The class
// is named as the record and has a read-only property per field; with
// New::Fieldwise its constructor takes the fields in declared order by
// position or keyword (a std::optional field is an optional parameter).
//
//     template <> struct pyglue::ClassTraits<Metadata> : pyglue::Record<Metadata> {};
//
// Where the Python form differs, the traits add only the difference:
//   no_property   names of fields Python does not see
//   no_parameter  names of fields the constructor does not take (they keep their default)
//   extra         computed properties, after the fields' ones
//   properties    the whole property table, instead of the fields' ones
//   construct     a constructor of its own: PyObject* construct(const ArgView&)
//   str           __str__ from `std::string str(const R&)` instead of __repr__
#include "pyglue/args.hpp"
#include "pyglue/refs.hpp"
#include "zorvel_talk/debug.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace pyglue {

enum class New { None, Fieldwise };

template <class R, New N = New::None> struct Record {
    static constexpr const char* name = zorvel_talk::describe::name_of<R>().data();
    static constexpr New constructor = N;
};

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
template <auto Member> using member_type = typename member_of<std::remove_cv_t<decltype(Member)>>::type;

template <auto Member> PyObject* member_getter(const void* record) {
    using R = typename member_of<std::remove_cv_t<decltype(Member)>>::record;
    return to_py(static_cast<const R*>(record)->*Member);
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
concept HasOwnConstructor = requires(const ArgView& a) {
    ClassTraits<R>::construct(a);
};
template <class R>
concept HasFieldwiseConstructor = requires {
    requires ClassTraits<R>::constructor == New::Fieldwise;
};
template <class R>
concept HasConstructor = HasOwnConstructor<R> || HasFieldwiseConstructor<R>;
template <class R>
concept HasStr = requires(const R& r) {
    ClassTraits<R>::str(r);
};
template <class R>
concept HasProperties = requires {
    ClassTraits<R>::properties;
};
template <class R>
concept HasExtra = requires {
    ClassTraits<R>::extra;
};

constexpr bool listed(std::span<const std::string_view> names, std::string_view name) {
    for (std::string_view n : names)
        if (n == name)
            return true;
    return false;
}
template <class R> constexpr std::span<const std::string_view> no_property() {
    if constexpr (requires { ClassTraits<R>::no_property; })
        return ClassTraits<R>::no_property;
    else
        return {};
}
template <class R> constexpr std::span<const std::string_view> no_parameter() {
    if constexpr (requires { ClassTraits<R>::no_parameter; })
        return ClassTraits<R>::no_parameter;
    else
        return {};
}
template <class R> struct IsProperty {
    template <class D> using fn = boost::mp11::mp_bool<!listed(no_property<R>(), D::name)>;
};
template <class R> struct IsParameter {
    template <class D> using fn = boost::mp11::mp_bool<!listed(no_parameter<R>(), D::name)>;
};
// The member descriptors of R that pass the filter F, as an mp_list.
template <class R, class F>
using members_if =
    boost::mp11::mp_rename<boost::mp11::mp_copy_if_q<zorvel_talk::describe::members<R>, F>, boost::mp11::mp_list>;

// One read-only property per field Python sees, in declared order.
template <class R> constexpr auto field_properties() {
    return []<class... D>(boost::mp11::mp_list<D...>) {
        return std::array<Property, sizeof...(D)>{Property{D::name, &member_getter<D::pointer>}...};
    }(members_if<R, IsProperty<R>>{});
}

// The constructor that takes the fields in declared order.
template <class R> PyObject* fieldwise_construct(const ArgView& args);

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
        // The getters' closures point into this table: it lives as long as the type.
        static std::vector<Property> props;
        if constexpr (detail::HasProperties<R>) {
            props.assign(Traits::properties.begin(), Traits::properties.end());
        } else if constexpr (zorvel_talk::describe::Described<R>) {
            constexpr auto fields = detail::field_properties<R>();
            props.assign(fields.begin(), fields.end());
        }
        if constexpr (detail::HasExtra<R>)
            props.insert(props.end(), Traits::extra.begin(), Traits::extra.end());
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
        return boundary([&] {
            if constexpr (detail::HasOwnConstructor<R>)
                return Traits::construct(ArgView::from_tuple(args, kwargs));
            else
                return detail::fieldwise_construct<R>(ArgView::from_tuple(args, kwargs));
        });
    }

    // Runs f(record) under a shared borrow.
    template <class F> static PyObject* with_shared(PyObject* self, F&& f) {
        auto* inst = reinterpret_cast<Instance<R>*>(self);
        if (inst->borrow < 0)
            return detail::already_mutably_borrowed();
        ++inst->borrow;
        PyObject* out = boundary([&] { return f(inst->value); });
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

template <class R> PyObject* detail::fieldwise_construct(const ArgView& args) {
    return []<class... D>(boost::mp11::mp_list<D...>, const ArgView& a) {
        return construct_with<R, member_type<D::pointer>...>(a, {D::name...}, [](member_type<D::pointer>... v) {
            R record{};
            ((record.*D::pointer = std::move(v)), ...);
            return record;
        });
    }(members_if<R, IsParameter<R>>{}, args);
}

} // namespace pyglue
