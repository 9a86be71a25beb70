/*
 * Gives Python views of the hub's command results. Versions gathers the hub's version with
 * follower and module versions in maps keyed by std::uint8_t, and TavrenVersion holds the hub
 * firmware's numbers and commit hash. The from_packet overloads build these records from the
 * packet and device-schema types, and response_data_to_py turns a whole command result into one
 * Python value. The ClassTraits specializations below choose the Python class name and the
 * readable fields of each type.
 */
#pragma once
// The Python forms of the hub's command results.
#include "pyglue/class.hpp"
#include "zorvel_command_common/packet.hpp"

namespace zorvel_sdk::py_ws::command {

namespace packet = zorvel_command_common::packet;
using Version = packet::Version;
using DigitalState = packet::DigitalState;
using TavrenSerialNumbers = zorvel_device_schema::tavren::TavrenSerialNumbers;

struct Versions {
    Version hub_version;
    std::map<std::uint8_t, Version> follower_versions;
    std::map<std::uint8_t, Version> module_versions;
};
// Declares the three fields as the record's members, in the order they are listed.
ZT_RECORD(Versions, (hub_version, follower_versions, module_versions));

// The hub firmware's version; only its str() is visible to Python.
struct TavrenVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    std::string commit_hash;
};
ZT_RECORD(TavrenVersion, (major, minor, patch, commit_hash));

// The overload is chosen by source type: packet::Versions yields the hub and per-key version maps,
// and VersionInformation yields the firmware version.
Versions from_packet(const packet::Versions& v);
TavrenVersion from_packet(const zorvel_device_schema::tavren::VersionInformation& v);

// The Python value of a command result; null with an exception set on failure.
PyObject* response_data_to_py(packet::ResponseData&& data);

} // namespace zorvel_sdk::py_ws::command

template <> struct pyglue::ClassTraits<zorvel_command_common::packet::Version> {
    using V = zorvel_command_common::packet::Version;
    static constexpr const char* name = "Version";
    // These four fields of the packet's Version are exposed under their own names.
    static constexpr std::array properties{prop<&V::id>("id"), prop<&V::version>("version"),
                                           prop<&V::commit_hash>("commit_hash"),
                                           prop<&V::serial_number>("serial_number")};
};

template <> struct pyglue::ClassTraits<zorvel_sdk::py_ws::command::Versions> {
    using V = zorvel_sdk::py_ws::command::Versions;
    static constexpr const char* name = "Versions";
    // Each map is exposed whole as one property.
    static constexpr std::array properties{prop<&V::hub_version>("hub_version"),
                                           prop<&V::follower_versions>("follower_versions"),
                                           prop<&V::module_versions>("module_versions")};
};

template <> struct pyglue::ClassTraits<zorvel_sdk::py_ws::command::TavrenVersion> {
    static constexpr const char* name = "TavrenVersion";
    // Formats the whole record, all four fields, through zorvel_talk::debug::to_string.
    static std::string str(const zorvel_sdk::py_ws::command::TavrenVersion& v) {
        return zorvel_talk::debug::to_string(v);
    }
};

template <> struct pyglue::ClassTraits<zorvel_device_schema::tavren::TavrenSerialNumbers> {
    using S = zorvel_device_schema::tavren::TavrenSerialNumbers;
    static constexpr const char* name = "TavrenSerialNumbers";
    // The device-schema type is exposed as it is, through its four serial-number groups.
    static constexpr std::array properties{
        prop<&S::hub_serial_number>("hub_serial_number"), prop<&S::follower_serial_numbers>("follower_serial_numbers"),
        prop<&S::module_serial_numbers>("module_serial_numbers"), prop<&S::asic_serial_numbers>("asic_serial_numbers")};
};

template <> struct pyglue::ClassTraits<zorvel_command_common::packet::DigitalState> {
    using D = zorvel_command_common::packet::DigitalState;
    static constexpr const char* name = "DigitalState";
    // The data bits and their mask are two separate properties, so Python reads them
    // independently.
    static constexpr std::array properties{prop<&D::digital_data>("digital_data"),
                                           prop<&D::digital_mask>("digital_mask")};
};
