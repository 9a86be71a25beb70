#pragma once
// The update-side Python classes of the connection: Response and Plugin.
#include "zorvel_sdk/request.hpp"
#include "zorvel_talk/json.hpp"
#include "zorvel_talk_python/records.hpp"

namespace zorvel_sdk {

using SubsMap = std::map<std::string, std::vector<Subscription>>;

struct Response {
    std::vector<std::uint8_t> request_id;
    bool success = false;
    std::optional<std::string> urn;
    std::optional<std::string> failure_reason;
    std::optional<SubsMap> subs;
    std::optional<pyglue::Ref> response_data;
    // Not a field of the record: which command packet this answer came in ("Response", "Error",
    // "CmdProgress"), null for an answer to a request; the Python layer tells answers apart by it.
    const char* packet = nullptr;
};
ZT_RECORD(Response, (request_id, success, urn, failure_reason, subs, response_data));

struct Plugin {
    std::string urn;
    std::string config;
    std::vector<zorvel_talk_python::Field> fields;
    std::string device_urn;
};
ZT_RECORD(Plugin, (urn, config, fields, device_urn));

// The Python form of a transport response (no response_data).
Response from_transport(zorvel_talk::transport::Response&& r);

// A JSON value tree as Python objects; with the interpreter lock held. Null on failure.
PyObject* json_value_to_py(const zorvel_talk::json::Value& v);

} // namespace zorvel_sdk

template <> struct pyglue::ClassTraits<zorvel_sdk::Response> : Record<zorvel_sdk::Response, New::Fieldwise> {
    // Only command results carry data; the response thread sets it.
    static constexpr std::array<std::string_view, 1> no_parameter{"response_data"};
    static PyObject* packet_of(const zorvel_sdk::Response& r) {
        if (!r.packet)
            Py_RETURN_NONE;
        return PyUnicode_FromString(r.packet);
    }
    static constexpr std::array extra{computed<zorvel_sdk::Response, &packet_of>("_packet")};
};

template <> struct pyglue::ClassTraits<zorvel_sdk::Plugin> : Record<zorvel_sdk::Plugin> {};
