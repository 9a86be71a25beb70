#pragma once
// The Python forms of the hub's command results.
#include "pyglue/class.hpp"
#include "zorvel_command_common/packet.hpp"

namespace zorvel_sdk::command {

namespace packet = zorvel_command_common::packet;
using Version = packet::Version;
using DigitalState = packet::DigitalState;
using TavrenSerialNumbers = zorvel_device_schema::tavren::TavrenSerialNumbers;

struct Versions {
    Version hub_version;
    std::map<std::uint8_t, Version> follower_versions;
    std::map<std::uint8_t, Version> module_versions;
};
ZT_RECORD(Versions, (hub_version, follower_versions, module_versions));

// The hub firmware's version: its str() is its public face; the package's own layer reads
// its parts through private properties.
struct TavrenVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    std::string commit_hash;
};
ZT_RECORD(TavrenVersion, (major, minor, patch, commit_hash));

Versions from_packet(const packet::Versions& v);
TavrenVersion from_packet(const zorvel_device_schema::tavren::VersionInformation& v);

// The Python value of a command result; null with an exception set on failure.
PyObject* response_data_to_py(packet::ResponseData&& data);

} // namespace zorvel_sdk::command

template <>
struct pyglue::ClassTraits<zorvel_command_common::packet::Version> : Record<zorvel_command_common::packet::Version> {};

template <> struct pyglue::ClassTraits<zorvel_sdk::command::Versions> : Record<zorvel_sdk::command::Versions> {};

template <>
struct pyglue::ClassTraits<zorvel_sdk::command::TavrenVersion> : Record<zorvel_sdk::command::TavrenVersion> {
    using V = zorvel_sdk::command::TavrenVersion;
    static constexpr std::array properties{
        Property{"_major", &member_getter<&V::major>}, Property{"_minor", &member_getter<&V::minor>},
        Property{"_patch", &member_getter<&V::patch>}, Property{"_commit_hash", &member_getter<&V::commit_hash>}};
    static std::string str(const zorvel_sdk::command::TavrenVersion& v) { return zorvel_talk::debug::to_string(v); }
};

template <>
struct pyglue::ClassTraits<zorvel_device_schema::tavren::TavrenSerialNumbers>
    : Record<zorvel_device_schema::tavren::TavrenSerialNumbers> {};

template <>
struct pyglue::ClassTraits<zorvel_command_common::packet::DigitalState>
    : Record<zorvel_command_common::packet::DigitalState> {};
