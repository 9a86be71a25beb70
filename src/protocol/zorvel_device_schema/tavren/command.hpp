#pragma once
// The hub's command results, as they arrive inside JSON command packets.
#include "zorvel_talk/json.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zorvel_device_schema::tavren {

using zorvel_talk::json::Uuid;

// Hub firmware version.
struct VersionInformation {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    std::array<std::uint8_t, 9> commit_hash{};
    std::uint8_t is_manufacturing = 0;
    std::uint8_t is_modified = 0;
};
ZT_RECORD(VersionInformation, (major, minor, patch, commit_hash, is_manufacturing, is_modified));

struct TavrenSerialNumbers {
    std::string hub_serial_number;
    std::vector<std::string> follower_serial_numbers;
    std::vector<std::string> module_serial_numbers;
    std::vector<std::vector<std::uint32_t>> asic_serial_numbers;
};
ZT_RECORD(TavrenSerialNumbers,
          (hub_serial_number, follower_serial_numbers, module_serial_numbers, asic_serial_numbers));

inline constexpr std::size_t LASER_PATTERN_BYTES = 27648;

// The pattern bytes are held inline: the record has a fixed size.
struct LaserPattern {
    std::uint8_t pattern_configuration = 0;
    std::uint16_t pattern_length = 0;
    std::array<std::uint8_t, LASER_PATTERN_BYTES> laser_pattern{};
};
ZT_RECORD(LaserPattern, (pattern_configuration, pattern_length, laser_pattern));

struct CommandError {
    Uuid id;
    std::int8_t error_code = 0;
    std::string msg;
};
ZT_RECORD(CommandError, (id, error_code, msg));

struct GetLogsResponse {
    std::string logs;
};
ZT_RECORD(GetLogsResponse, (logs));
struct ClientHelloResponse {
    std::vector<std::uint8_t> client_hello;
};
ZT_RECORD(ClientHelloResponse, (client_hello));
struct ClientFinishResponse {
    std::vector<std::uint8_t> client_finish;
};
ZT_RECORD(ClientFinishResponse, (client_finish));
struct TavrenStateResponse {
    std::string state_response;
};
ZT_RECORD(TavrenStateResponse, (state_response));
struct EmptyCommandResponse {};
ZT_RECORD(EmptyCommandResponse, ());

// Never decoded from JSON: a packet carrying it fails as a whole.
struct AutoLaserPowerRaw {};
ZT_RECORD(AutoLaserPowerRaw, ());
bool json_read(zorvel_talk::json::Element e, AutoLaserPowerRaw& out, zorvel_talk::json::Error& err);

// The fixed binary layout of the hub's serial numbers inside a metadata blob.
struct SerialNumbersRaw {
    static constexpr std::size_t SIZE = 14859;
    static constexpr std::size_t SLOT = 255;
    static constexpr std::size_t FOLLOWERS = 4;
    static constexpr std::size_t MODULES = 48;
    static constexpr std::size_t ASICS = 48;
    static constexpr std::size_t ASIC_WORDS = 7;
    std::span<const std::uint8_t, SIZE> bytes;
};

TavrenSerialNumbers from_raw(SerialNumbersRaw raw);

} // namespace zorvel_device_schema::tavren
