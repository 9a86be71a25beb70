/*
 * Turns a transport response into the Python-facing Response record, and a JSON value tree into
 * Python objects. from_transport moves the request id and status across, then a visitor fills in
 * only the optional field that matches the body's alternative, so at most one of urn, subs and
 * failure_reason is set. json_value_to_py recurses through arrays and objects and returns a new
 * reference, so it must run with the interpreter lock held.
 */
#include "zorvel_sdk/response.hpp"

namespace zorvel_sdk {
namespace ts = zorvel_talk::transport;
using zorvel_talk::json::Value;

Response from_transport(ts::Response&& r) {
    // response_data stays empty and packet keeps its null default, which marks this as an answer
    // to a request rather than a command packet.
    Response out{std::move(r.request_id), r.status, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    struct Visitor {
        Response& out;
        void operator()(ts::response::Urn& b) { out.urn = std::move(b.urn.text); }
        void operator()(ts::response::ListSubscriptions& b) {
            SubsMap subs;
            for (auto& [key, list] : b.subscriptions) {
                // Indexing creates the key before any conversion, so a key whose list is empty
                // still appears in the map with an empty vector.
                auto& converted = subs[key];
                converted.reserve(list.size());
                for (const auto& s : list)
                    converted.push_back(from_sub(s));
            }
            out.subs = std::move(subs);
        }
        void operator()(ts::response::ListDevices& b) {
            SubsMap subs;
            for (auto& d : b.devices)
                subs.try_emplace(std::move(d));
            out.subs = std::move(subs);
        }
        // All metadata entries are folded into a single Subscription, stored under the
        // empty-string key as the map's only entry.
        void operator()(ts::response::ListMetadata& b) { out.subs = SubsMap{{std::string(), {from_meta(b.metadata)}}}; }
        void operator()(ts::response::Reason& b) { out.failure_reason = std::move(b.reason); }
        void operator()(ts::response::Empty&) {}
    };
    std::visit(Visitor{out}, r.body);
    return out;
}

PyObject* json_value_to_py(const Value& value) {
    struct Visitor {
        PyObject* operator()(const Value::Null&) { Py_RETURN_NONE; }
        PyObject* operator()(bool b) { return PyBool_FromLong(b); }
        PyObject* operator()(const Value::PosInt& n) {
            // Python ints could hold any value, but this path goes through long long, so values
            // above INT64_MAX become floats instead; for example, 2^63 arrives as
            // 9.223372036854776e18 and loses precision beyond 2^53.
            if (n.v > static_cast<std::uint64_t>(INT64_MAX))
                return PyFloat_FromDouble(static_cast<double>(n.v));
            return PyLong_FromLongLong(static_cast<long long>(n.v));
        }
        PyObject* operator()(const Value::NegInt& n) { return PyLong_FromLongLong(n.v); }
        PyObject* operator()(const Value::Float& f) { return PyFloat_FromDouble(f.v); }
        PyObject* operator()(const std::string& s) { return pyglue::to_py(s); }
        PyObject* operator()(const Value::Array& a) {
            return pyglue::new_list(a.size(), [&](std::size_t i) { return json_value_to_py(a[i]); });
        }
        PyObject* operator()(const Value::Object& o) {
            PyObject* dict = PyDict_New();
            if (!dict)
                return nullptr;
            // A key or value that cannot be built, or an insert that fails, clears the Python
            // error and leaves only that entry out, so the dict is still returned.
            for (const auto& [k, v] : o) { // ascending byte-wise order of the names
                pyglue::Ref key = pyglue::Ref::steal(pyglue::to_py(k));
                pyglue::Ref val = pyglue::Ref::steal(json_value_to_py(v));
                if (!key || !val || PyDict_SetItem(dict, key.get(), val.get()) < 0)
                    PyErr_Clear(); // the entry is left out
            }
            return dict;
        }
    };
    return std::visit(Visitor{}, value.v);
}

} // namespace zorvel_sdk
