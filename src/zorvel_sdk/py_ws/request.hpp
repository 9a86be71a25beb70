/*
 * Defines the records a program fills in to ask the server for something. Request names a method,
 * an optional URN and optional subscription details, and ClientMessage wraps a finished WsMessage
 * for a connection's request queue. method_lookup resolves a method name after lower-casing it,
 * into_zt_request turns a Request into the transport request, and from_sub and from_meta map
 * transport subscriptions back into Subscription. The ClassTraits specializations set each Python
 * name, its readable properties and its keyword constructor.
 */
#pragma once
// The request-side Python classes: what a program asks of the server.
#include "pyglue/class.hpp"
#include "zorvel_sdk/ws_items.hpp"

namespace zorvel_sdk::py_ws {

// The request methods a program can name; each becomes the transport type of the same name.
enum class RequestType {
    Leave,
    Subscribe,
    Unsubscribe,
    Join,
    VirtualSubscribe,
    ListSubscriptions,
    ListDevices,
    MetadataSubscribe,
    ListMetadata,
};
// Registers the enumerators in the same order as the declaration above.
ZT_ENUM(RequestType, Leave, Subscribe, Unsubscribe, Join, VirtualSubscribe, ListSubscriptions, ListDevices,
        MetadataSubscribe, ListMetadata);

struct Subscription {
    std::string urn;
    // Zero unless the constructor is given a rate.
    std::uint32_t rate_us = 0;
    std::vector<std::string> field_urns;
    // Accepted by the constructor, but not listed among the readable properties below.
    bool pre_subscribe = false;
};
ZT_RECORD(Subscription, (urn, rate_us, field_urns, pre_subscribe));

struct MetadataSubscription {
    std::string urn;
};
ZT_RECORD(MetadataSubscription, (urn));

struct Request {
    std::vector<std::uint8_t> request_id;
    // A Request built without a method holds Leave.
    RequestType method = RequestType::Leave;
    std::optional<std::string> urn;
    std::optional<Subscription> sub;
    // Not among the Request properties listed below, so Python cannot read it back as an
    // attribute.
    std::optional<MetadataSubscription> meta;
};
ZT_RECORD(Request, (request_id, method, urn, sub, meta));

// A message ready for a connection's request queue.
struct ClientMessage {
    WsMessage msg;
};
ZT_RECORD(ClientMessage, (msg));

// The method named by `text` (compared after ASCII lower-casing), or the ValueError.
pyglue::PyResult<RequestType> method_lookup(const std::string& text);

// The transport request; URN texts that are not valid are internal failures.
pyglue::PyResult<zorvel_talk::transport::Request> into_zt_request(Request request);

Subscription from_sub(const zorvel_talk::transport::Subscription& sub);
// Builds one Subscription from a whole list of metadata subscriptions.
Subscription from_meta(const std::vector<zorvel_talk::transport::MetadataSubscription>& metas);

// Module-level functions with the vectorcall signature: an argument array, its positional count
// and a tuple of keyword names.
PyObject* text_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* request_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

} // namespace zorvel_sdk::py_ws

template <> struct pyglue::ClassTraits<zorvel_sdk::py_ws::Subscription> {
    using S = zorvel_sdk::py_ws::Subscription;
    static constexpr const char* name = "Subscription";
    // Lists three fields only; pre_subscribe is left out.
    static constexpr std::array properties{prop<&S::urn>("urn"), prop<&S::rate_us>("rate_us"),
                                           prop<&S::field_urns>("field_urns")};
    static PyObject* construct(const ArgView& args) {
        // The template arguments give the conversion type of each keyword, in the same order as
        // the names list.
        return construct_with<S, std::string, std::uint32_t, std::vector<std::string>, bool>(
            args, {"urn", "rate_us", "field_urns", "pre_subscribe"},
            [](std::string urn, std::uint32_t rate, std::vector<std::string> fields, bool pre) {
                // Arguments arrive in struct order, so aggregate initialisation places each value
                // in its matching field.
                return S{std::move(urn), rate, std::move(fields), pre};
            });
    }
};

template <> struct pyglue::ClassTraits<zorvel_sdk::py_ws::MetadataSubscription> {
    using M = zorvel_sdk::py_ws::MetadataSubscription;
    static constexpr const char* name = "MetadataSubscription";
    static constexpr std::array properties{prop<&M::urn>("urn")};
    static PyObject* construct(const ArgView& args) {
        // The only argument, urn, is moved into the record.
        return construct_with<M, std::string>(args, {"urn"}, [](std::string urn) { return M{std::move(urn)}; });
    }
};

template <> struct pyglue::ClassTraits<zorvel_sdk::py_ws::Request> {
    using R = zorvel_sdk::py_ws::Request;
    static constexpr const char* name = "Request";
    static constexpr std::array properties{prop<&R::request_id>("request_id"), prop<&R::method>("method"),
                                           prop<&R::urn>("urn"), prop<&R::sub>("sub")};
    static PyObject* construct(const ArgView& args);
};

template <> struct pyglue::ClassTraits<zorvel_sdk::py_ws::ClientMessage> {
    // Only the name is given. The request thread reads the message back with
    // PyClass<ClientMessage>::copy_from, not through properties.
    static constexpr const char* name = "ClientMessage";
};
