#pragma once
// The request-side Python classes: what a program asks of the server.
#include "pyglue/class.hpp"
#include "zorvel_ws/ws_items.hpp"

namespace zorvel_sdk {

// The extension's threads and classes are built on the client library's channels and items.
using namespace zorvel_ws;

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
ZT_ENUM(RequestType, Leave, Subscribe, Unsubscribe, Join, VirtualSubscribe, ListSubscriptions, ListDevices,
        MetadataSubscribe, ListMetadata);

struct Subscription {
    std::string urn;
    std::uint32_t rate_us = 0;
    std::vector<std::string> field_urns;
    bool pre_subscribe = false;
};
ZT_RECORD(Subscription, (urn, rate_us, field_urns, pre_subscribe));

struct MetadataSubscription {
    std::string urn;
};
ZT_RECORD(MetadataSubscription, (urn));

struct Request {
    std::vector<std::uint8_t> request_id;
    RequestType method = RequestType::Leave;
    std::optional<std::string> urn;
    std::optional<Subscription> sub;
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
Subscription from_meta(const std::vector<zorvel_talk::transport::MetadataSubscription>& metas);

// text_message(msg): a text frame for the request queue.
ClientMessage text_message(std::string msg);
// request_message(msg): the request as a binary frame for the request queue.
pyglue::PyResult<ClientMessage> request_message(Request msg);

} // namespace zorvel_sdk

template <> struct pyglue::ClassTraits<zorvel_sdk::Subscription> : Record<zorvel_sdk::Subscription, New::Fieldwise> {
    static constexpr std::array<std::string_view, 1> no_property{"pre_subscribe"};
};

template <>
struct pyglue::ClassTraits<zorvel_sdk::MetadataSubscription>
    : Record<zorvel_sdk::MetadataSubscription, New::Fieldwise> {};

template <> struct pyglue::ClassTraits<zorvel_sdk::Request> : Record<zorvel_sdk::Request> {
    static constexpr std::array<std::string_view, 1> no_property{"meta"};
    // The method is given by name.
    static PyObject* construct(const ArgView& args);
};

template <> struct pyglue::ClassTraits<zorvel_sdk::ClientMessage> : Record<zorvel_sdk::ClientMessage> {
    static constexpr std::array<std::string_view, 1> no_property{"msg"};
};
