/*
 * A decoded data store becomes a Python dict from field-key strings to NumPy arrays, and the
 * timestamps go under one fixed key. Number and tensor columns are not copied: their arrays view
 * the store's arena directly. The arena is moved into a single ArrayMemory object, which every
 * array takes as its base, so the memory lives until the last array is gone. Byte columns are the
 * exception: they are copied into a list of bytes objects. numpy_ready must succeed before any
 * PyArray call, because those calls go through the API table it fills.
 */
#include "zorvel_talk_python/py_annotated_store.hpp"

#include "pyglue/class.hpp"
#include "zorvel_talk/urn.hpp"

// With this symbol defined, NumPy's API macros read from a pointer of this name, and numpy_ready
// fills that pointer.
#define PY_ARRAY_UNIQUE_SYMBOL zorvel_sdk_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace zorvel_talk_python {

// Owns memory handed to NumPy: the base object of the arrays over it.
struct ArrayMemory {
    // The arrays point into this buffer's bytes. It is freed only when the ArrayMemory object that
    // owns it is freed.
    zorvel_talk::vec::Buffer buffer;
};
inline void debug_render(std::string& out, const ArrayMemory&) {
    out += "ArrayMemory";
}

} // namespace zorvel_talk_python

template <> struct pyglue::ClassTraits<zorvel_talk_python::ArrayMemory> {
    static constexpr const char* name = "ArrayMemory";
};

namespace zorvel_talk_python {
namespace {

using zorvel_talk::vec::ElemType;

// NumPy's C API table, obtained once from the capsule NumPy publishes (numpy._core
// in NumPy 2, numpy.core before), without touching deprecated modules.
bool numpy_ready() {
    // The table is stored only on success, so a failed attempt is tried again on the next call.
    if (zorvel_sdk_ARRAY_API)
        return true;
    PyObject* module = PyImport_ImportModule("numpy._core._multiarray_umath");
    // The older module path is tried only when the first one is missing. Any other import failure
    // goes straight to the generic ImportError below.
    if (!module && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        module = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    if (!module) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "Failed to import NumPy module");
        return false;
    }
    PyObject* capsule = PyObject_GetAttrString(module, "_ARRAY_API");
    Py_DECREF(module);
    // A missing attribute or a non-capsule value leaves api null. The pending error, if any, is
    // then replaced by an ImportError.
    void* api = capsule && PyCapsule_CheckExact(capsule) ? PyCapsule_GetPointer(capsule, nullptr) : nullptr;
    Py_XDECREF(capsule);
    if (!api) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "Failed to get NumPy API capsule");
        return false;
    }
    zorvel_sdk_ARRAY_API = static_cast<void**>(api);
    return true;
}

// NumPy's fixed-width type number of each element type, from the one table of element types.
template <class T> constexpr int npy_number() {
    // double and float are tested first because std::is_signed_v is also true for floating types.
    // Without that order, double would map to NPY_INT64.
    if constexpr (std::is_same_v<T, double>)
        return NPY_FLOAT64;
    else if constexpr (std::is_same_v<T, float>)
        return NPY_FLOAT32;
    else if constexpr (std::is_signed_v<T>)
        return sizeof(T) == 8 ? NPY_INT64 : sizeof(T) == 4 ? NPY_INT32 : sizeof(T) == 2 ? NPY_INT16 : NPY_INT8;
    else
        return sizeof(T) == 8 ? NPY_UINT64 : sizeof(T) == 4 ? NPY_UINT32 : sizeof(T) == 2 ? NPY_UINT16 : NPY_UINT8;
}
constexpr auto NPY_NUMBERS =
    zorvel_talk::vec::per_elem_type<int>([](auto type) { return npy_number<typename decltype(type)::type>(); });
// Timestamps must come out as NPY_ULONG; if the table gives another number for U64, compilation
// fails.
static_assert(NPY_NUMBERS[static_cast<std::size_t>(ElemType::U64)] == NPY_ULONG, "timestamps are NPY_ULONG");

// The descriptors of the element types, looked up once (with the lock held) and
// kept for the process. Null with a Python exception when NumPy is missing.
PyArray_Descr* descr(ElemType t) {
    // One slot is kept per element type, indexed by its ElemType value, and never released. A
    // failed lookup leaves the slot null, so it is looked up again next time.
    static PyArray_Descr* descrs[zorvel_talk::vec::ELEM_TYPES] = {};
    PyArray_Descr*& d = descrs[static_cast<std::size_t>(t)];
    if (!d)
        d = PyArray_DescrFromType(NPY_NUMBERS[static_cast<std::size_t>(t)]);
    // The extra reference covers the one PyArray_NewFromDescr steals, so the cached descriptor
    // itself stays alive.
    Py_XINCREF(d); // the array creation steals one reference
    return d;
}

// A row-major array over values in the store's arena; its base is the arena's owner.
PyObject* array_over(const zorvel_talk::vec::TypedVec& v, int ndim, const npy_intp* shape, PyObject* arena_owner) {
    // The strides are C-order byte strides, built from the last dimension backwards. For float64
    // with shape {4,2,3}, stride starts at 8: strides[2]=8, then 24, then strides[0]=48.
    npy_intp strides[NPY_MAXDIMS];
    npy_intp stride = static_cast<npy_intp>(zorvel_talk::vec::width(v.type()));
    for (int i = ndim - 1; i >= 0; --i) {
        strides[i] = stride;
        stride *= shape[i];
    }
    PyArray_Descr* d = descr(v.type());
    if (!d)
        return nullptr;
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, d, ndim, const_cast<npy_intp*>(shape), strides, v.data(),
                                           NPY_ARRAY_WRITEABLE, nullptr);
    if (!array)
        return nullptr;
    // PyArray_SetBaseObject takes over a reference to the base, so one is added for it here.
    Py_INCREF(arena_owner);
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), arena_owner) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

PyObject* vector_array(const zorvel_talk::vec::TypedVec& v, PyObject* arena_owner) {
    // A vector becomes a one-dimensional array of len() elements.
    const npy_intp shape[1] = {static_cast<npy_intp>(v.len())};
    return array_over(v, 1, shape, arena_owner);
}

PyObject* tensor_array(const zorvel_talk::vec::Tensor& t, PyObject* arena_owner) {
    const auto& dims = t.dims().sizes();
    // The leading dimension is n_elems, followed by the tensor's own sizes. Sizes {2,3} with
    // n_elems 10 give shape {10,2,3}. An empty size list, or more than five sizes, is rejected, so
    // the shape never exceeds six entries.
    if (dims.size() < 1 || dims.size() > 5) {
        std::vector<std::uint64_t> full{t.n_elems()};
        full.insert(full.end(), dims.begin(), dims.end());
        PyErr_SetString(PyExc_ValueError,
                        ("Tensor of " + std::to_string(t.data().len()) + " elements has too many dimensions (" +
                         zorvel_talk::debug::to_string(full) + ")")
                            .c_str());
        return nullptr;
    }
    npy_intp shape[6];
    shape[0] = static_cast<npy_intp>(t.n_elems());
    for (std::size_t i = 0; i < dims.size(); ++i)
        shape[i + 1] = static_cast<npy_intp>(dims[i]);
    return array_over(t.data(), static_cast<int>(dims.size()) + 1, shape, arena_owner);
}

PyObject* bytes_list(const zorvel_talk::vec::ByteBuffers& buffers) {
    // PyList_SET_ITEM steals each bytes object. On a failure, dropping the list frees the items
    // already set, and the slots not yet filled are still null.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(buffers.size()));
    if (!list)
        return nullptr;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffers[i].data()),
                                                static_cast<Py_ssize_t>(buffers[i].size()));
        if (!b) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), b);
    }
    return list;
}

// A dict with room for `n` entries, so filling it never resizes.
PyObject* new_dict(Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030D0000
    // Before 3.13 the dict is presized; from 3.13 on, a plain dict is made and n is ignored.
    return _PyDict_NewPresized(n);
#else
    (void)n;
    return PyDict_New();
#endif
}

PyObject* timestamp_key() {
    // The function returns a borrowed pointer to this cached string. If creation fails, the slot
    // stays null with an exception set, so the next call tries again.
    static PyObject* key = nullptr; // made once with the lock held, kept for the process
    if (!key)
        key = PyUnicode_FromStringAndSize(zorvel_talk::TIMESTAMP_KEY.data(),
                                          static_cast<Py_ssize_t>(zorvel_talk::TIMESTAMP_KEY.size()));
    return key;
}

} // namespace

bool handle_column(PyObject* key, zorvel_talk::vec::Column&& column, PyObject* dict, PyObject* arena_owner) {
    // The conversion is chosen by the column's alternative. Anything that is neither TypedVec nor
    // Tensor is converted as byte buffers.
    PyObject* value = std::visit(
        [&](auto& c) -> PyObject* {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, zorvel_talk::vec::TypedVec>)
                return vector_array(c, arena_owner);
            else if constexpr (std::is_same_v<C, zorvel_talk::vec::Tensor>)
                return tensor_array(c, arena_owner);
            else
                return bytes_list(c);
        },
        column);
    if (!value)
        return false;
    // PyDict_SetItem takes its own reference, so this function's reference is dropped whether or
    // not the insert succeeded.
    const int rc = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

FieldKeys field_keys(const KeyCache& key_cache, const zorvel_talk::store::FieldList& fields) {
    FieldKeys keys;
    keys.reserve(fields.size());
    for (const auto& field : fields) {
        auto key = key_cache.find(field.urn.text());
        // A URN missing from the cache gives null at its position. Otherwise the pointer is
        // borrowed from the cache's Ref.
        keys.push_back(key == key_cache.end() ? nullptr : key->second.get());
    }
    return keys;
}

PyObject* PyAnnotatedDataStore::from_annotated_datastore(std::span<PyObject* const> keys,
                                                         zorvel_talk::store::AnnotatedDataStore&& store) {
    // This check comes before anything else, because every array call below depends on the NumPy
    // table.
    if (!numpy_ready())
        return nullptr;
    // One base object owns the arena that every array of this store points into.
    pyglue::Ref arena_owner =
        pyglue::Ref::steal(pyglue::PyClass<ArrayMemory>::wrap(ArrayMemory{std::move(store.arena).take_buffer()}));
    if (!arena_owner)
        return nullptr;
    pyglue::Ref timestamps = pyglue::Ref::steal(vector_array(store.timestamps, arena_owner.get()));
    // One extra slot is reserved for the timestamps entry.
    pyglue::Ref dict = pyglue::Ref::steal(new_dict(static_cast<Py_ssize_t>(store.columns.size()) + 1));
    PyObject* ts_key = timestamp_key();
    // On every failure path, the exception set by the failing call is left in place. The Refs then
    // free the dict and the arrays made so far.
    if (!timestamps || !dict || !ts_key || PyDict_SetItem(dict.get(), ts_key, timestamps.get()) < 0)
        return nullptr;
    for (std::size_t i = 0; i < store.columns.size(); ++i) {
        // column_indices maps column i to its position in the field list, which is also its
        // position in keys.
        const std::size_t position = static_cast<std::size_t>(store.column_indices[i]);
        // A position past the end of keys, or a key left null by field_keys, raises a KeyError
        // that names the field's URN.
        PyObject* key = position < keys.size() ? keys[position] : nullptr;
        if (!key) {
            const std::string& urn = (*store.fields)[position].urn.text();
            pyglue::Ref text = pyglue::Ref::steal(PyUnicode_FromFormat("Missing mapped string for %s", urn.c_str()));
            if (text)
                PyErr_SetObject(PyExc_KeyError, text.get());
            return nullptr;
        }
        if (!handle_column(key, std::move(store.columns[i]), dict.get(), arena_owner.get()))
            return nullptr;
    }
    // Ownership of the dict passes to the caller.
    return dict.release();
}

} // namespace zorvel_talk_python
