/*
 * Declares a client Request: an opaque request_id, a method from request::Type, and an optional
 * body holding one of four wrappers around a URN, a data subscription, a metadata subscription or
 * free text. Each ZT_ macro call names a type's members in declaration order.
 */
#pragma once
// The records a client sends.
#include "zorvel_talk/urn.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvel_talk::transport {

// A subscription to some fields of one module.
struct Subscription {
    ModuleUrn urn;
    std::uint32_t rate_us = 0;
    std::vector<FieldUrn> field_urns;
    bool pre_subscribe = false;
};
ZT_RECORD(Subscription, (urn, rate_us, field_urns, pre_subscribe));

// A subscription to the metadata of one module.
struct MetadataSubscription {
    ModuleUrn urn;
};
ZT_RECORD(MetadataSubscription, (urn));

namespace request {
// Enumerators take their values from their order, so inserting one in the middle shifts the value
// of every later enumerator.
enum class Type {
    Leave,
    Attach,
    Detach,
    Subscribe,
    Unsubscribe,
    Join,
    VirtualSubscribe,
    ListSubscriptions,
    ListDevices,
    MetadataSubscribe,
    ListMetadata,
};
ZT_ENUM(Type, Leave, Attach, Detach, Subscribe, Unsubscribe, Join, VirtualSubscribe, ListSubscriptions, ListDevices,
        MetadataSubscribe, ListMetadata);

ZT_NEWTYPE(Urn, ZorvelUrn, urn);
ZT_NEWTYPE(Sub, Subscription, sub);
ZT_NEWTYPE(Meta, MetadataSubscription, meta);
ZT_NEWTYPE(Addendum, std::string, text);

using Body = std::variant<Urn, Sub, Meta, Addendum>;
} // namespace request

struct Request {
    std::vector<std::uint8_t> request_id;
    request::Type method = request::Type::Leave;
    std::optional<request::Body> body;
};
ZT_RECORD(Request, (request_id, method, body));

} // namespace zorvel_talk::transport
