/*
 * Defines the Python records that carry server answers and plugin announcements onto a
 * connection's queues. Response pairs a request id with a success flag, an optional URN, a failure
 * reason, a subscription map and an optional Python value for command results. from_transport
 * fills every field except response_data, which only the command path in the response thread sets.
 * Plugin describes a plugin module through its config, its converted fields and the URN of its
 * device. json_value_to_py turns JSON trees into Python objects with the interpreter lock held.
 */
#pragma once
// The update-side Python classes of the connection: Response and Plugin.
#include "zorvel_sdk/py_ws/request.hpp"
#include "zorvel_talk/json.hpp"
#include "zorvel_talk_python/prelude.hpp"

namespace zorvel_sdk::py_ws {

using SubsMap = std::map<std::string, std::vector<Subscription>>;

struct Response {
    std::vector<std::uint8_t> request_id;
    bool success = false;
    std::optional<std::string> urn;
    std::optional<std::string> failure_reason;
    std::optional<SubsMap> subs;
    // Holds an already-built Python object, so it is passed through without further conversion.
    std::optional<pyglue::Ref> response_data;
};
ZT_RECORD(Response, (request_id, success, urn, failure_reason, subs, response_data));

struct Plugin {
    std::string urn;
    std::string config;
    // Python-side fields, converted from the transport field list.
    std::vector<zorvel_talk_python::Field> fields;
    // The text of the device URN derived from the plugin's module URN.
    std::string device_urn;
};
ZT_RECORD(Plugin, (urn, config, fields, device_urn));

// The Python form of a transport response (no response_data).
Response from_transport(zorvel_talk::transport::Response&& r);

// A JSON value tree as Python objects; with the interpreter lock held. Null on failure.
PyObject* json_value_to_py(const zorvel_talk::json::Value& v);

} // namespace zorvel_sdk::py_ws

template <> struct pyglue::ClassTraits<zorvel_sdk::py_ws::Response> {
    using R = zorvel_sdk::py_ws::Response;
    static constexpr const char* name = "Response";
    static constexpr std::array properties{prop<&R::request_id>("request_id"),
                                           prop<&R::success>("success"),
                                           prop<&R::urn>("urn"),
                                           prop<&R::failure_reason>("failure_reason"),
                                           prop<&R::subs>("subs"),
                                           prop<&R::response_data>("response_data")};
    static PyObject* construct(const ArgView& args) {
        using namespace zorvel_sdk::py_ws;
        // Takes five keywords only; response_data cannot be supplied from Python.
        return construct_with<R, std::vector<std::uint8_t>, bool, std::optional<std::string>,
                              std::optional<std::string>, std::optional<SubsMap>>(
            args, {"request_id", "success", "urn", "failure_reason", "subs"},
            [](std::vector<std::uint8_t> id, bool ok, std::optional<std::string> urn, std::optional<std::string> reason,
               std::optional<SubsMap> subs) {
                // A Response built from Python always starts with no response_data.
                return R{std::move(id), ok, std::move(urn), std::move(reason), std::move(subs), std::nullopt};
            });
    }
};

template <> struct pyglue::ClassTraits<zorvel_sdk::py_ws::Plugin> {
    using P = zorvel_sdk::py_ws::Plugin;
    static constexpr const char* name = "Plugin";
    static constexpr std::array properties{prop<&P::urn>("urn"), prop<&P::config>("config"), prop<&P::fields>("fields"),
                                           prop<&P::device_urn>("device_urn")};
};
