#pragma once
// The records the server sends: one Update per binary frame.
#include "zorvel_talk/transport/field.hpp"
#include "zorvel_talk/transport/metadata.hpp"
#include "zorvel_talk/transport/request.hpp"

#include <map>
#include <optional>

namespace zorvel_talk::transport {

namespace response {
ZT_NEWTYPE(Urn, ZorvelUrn, urn);
using SubscriptionMap = std::map<std::string, std::vector<Subscription>>;
ZT_NEWTYPE(ListSubscriptions, SubscriptionMap, subscriptions);
ZT_NEWTYPE(ListDevices, std::vector<std::string>, devices);
ZT_NEWTYPE(ListMetadata, std::vector<MetadataSubscription>, metadata);
ZT_NEWTYPE(Reason, std::string, reason);
ZT_UNIT(Empty);

using Body = std::variant<Urn, ListSubscriptions, ListDevices, ListMetadata, Reason, Empty>;
} // namespace response

// The server's answer to one request.
struct Response {
    std::vector<std::uint8_t> request_id;
    bool status = false;
    response::Body body;
};
ZT_RECORD(Response, (request_id, status, body));

// A batch of samples for one subscription: an encoded data store.
struct DataUpdate {
    ModuleUrn urn;
    std::vector<std::uint8_t> msg;
};
ZT_RECORD(DataUpdate, (urn, msg));

struct MetadataUpdate {
    ModuleUrn urn;
    MediaType mime_type;
    std::vector<std::uint8_t> msg;
};
ZT_RECORD(MetadataUpdate, (urn, mime_type, msg));

// The modules of one device.
struct ModuleUpdate {
    DeviceUrn urn;
    std::vector<Module> modules;
    std::optional<std::vector<MetadataUpdate>> metadata;
};
ZT_RECORD(ModuleUpdate, (urn, modules, metadata));

// A plugin attached to a module.
struct PluginUpdate {
    ModuleUrn urn;
    std::string config;
    std::vector<Field> fields;
};
ZT_RECORD(PluginUpdate, (urn, config, fields));

namespace update {
ZT_NEWTYPE(Response, transport::Response, response);
ZT_NEWTYPE(Module, ModuleUpdate, update);
ZT_NEWTYPE(Metadata, MetadataUpdate, update);
ZT_NEWTYPE(Data, DataUpdate, update);
ZT_NEWTYPE(Plugin, PluginUpdate, update);

using Body = std::variant<Response, Module, Metadata, Data, Plugin>;
} // namespace update

struct Update {
    update::Body body;
};
ZT_RECORD(Update, (body));

} // namespace zorvel_talk::transport
