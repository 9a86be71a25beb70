#pragma once
// A decoded data store as a Python dict of NumPy arrays keyed by field URN.
#include "pyglue/ref.hpp"
#include "zorvel_talk/store/annotated_store.hpp"

#include <string>
#include <unordered_map>

namespace zorvel_talk_python {

using KeyCache = std::unordered_map<std::string, pyglue::Ref>;

// The dictionary key of each field of a list, by position: the cached str of its
// URN (borrowed from the cache: valid while the cache is unchanged), or null
// when the cache has none.
using FieldKeys = std::vector<PyObject*>;
FieldKeys field_keys(const KeyCache& key_cache, const zorvel_talk::store::FieldList& fields);

struct PyAnnotatedDataStore {
    // With the interpreter lock held. `keys` are the field_keys of the store's
    // field list (resolved once per list, not per update). Consumes the store;
    // null with a Python exception on failure.
    static PyObject* from_annotated_datastore(std::span<PyObject* const> keys,
                                              zorvel_talk::store::AnnotatedDataStore&& store);
};

// Converts one column and sets dict[key]; false with a Python exception on failure.
// `arena_owner` owns the store's arena, where the column's values are: the base
// object of the column's array.
bool handle_column(PyObject* key, zorvel_talk::vec::Column&& column, PyObject* dict, PyObject* arena_owner);

} // namespace zorvel_talk_python
