/*
 * Declares the JSON packet types of the hub's command channel as records, newtypes and units that
 * the ZT_ macros register with the JSON reader. A ServerMessage is one of four packets. Response
 * and CmdProgress both carry a ResponseMessage, whose optional ResponseData variant holds one
 * command result type, while Error carries a command error. Version records are nested into
 * Versions for the QuorVersion result.
 */
#pragma once
// The JSON packets of the hub's command channel: one ServerMessage per text frame.
#include "zorvel_device_schema/eeg.hpp"
#include "zorvel_device_schema/tavren/command.hpp"

#include <map>
#include <memory>

namespace zorvel_command_common::packet {

namespace json = zorvel_talk::json;
using json::Uuid;
namespace tavren = zorvel_device_schema::tavren;
namespace eeg = zorvel_device_schema::eeg;

struct Version {
    std::uint8_t id = 0;
    std::string version;
    std::string commit_hash;
    std::string serial_number;
};
ZT_RECORD(Version, (id, version, commit_hash, serial_number));

// Has the same fields as Version but is a separate type, used for the entries of module_versions.
struct ModuleVersion {
    std::uint8_t id = 0;
    std::string version;
    std::string commit_hash;
    std::string serial_number;
};
ZT_RECORD(ModuleVersion, (id, version, commit_hash, serial_number));

// Both maps are keyed by a one-byte id, and std::map keeps those ids in ascending order.
struct Versions {
    Version hub_version;
    std::map<std::uint8_t, Version> follower_versions;
    std::map<std::uint8_t, ModuleVersion> module_versions;
};
ZT_RECORD(Versions, (hub_version, follower_versions, module_versions));

// A byte of digital data and a byte-wide mask.
struct DigitalState {
    std::uint8_t digital_data = 0;
    std::uint8_t digital_mask = 0;
};
ZT_RECORD(DigitalState, (digital_data, digital_mask));

namespace response_data {
// Unit alternatives such as this one are results that carry no payload.
ZT_UNIT(TestConnection);
ZT_NEWTYPE(Bytes, std::vector<std::uint8_t>, value);
ZT_NEWTYPE(Float, float, value);
ZT_NEWTYPE(Integer, std::int32_t, value);
ZT_NEWTYPE(Short, std::uint16_t, value);
ZT_NEWTYPE(TavrenSerialNumbers, tavren::TavrenSerialNumbers, value);
ZT_NEWTYPE(QuorVersion, Versions, value);
ZT_NEWTYPE(TavrenVersion, tavren::VersionInformation, value);
ZT_NEWTYPE(PulvexVersion, Version, value);
ZT_UNIT(Disconnected);
ZT_NEWTYPE(DigitalState, packet::DigitalState, value);
ZT_UNIT(SendCommandSuccess);
ZT_UNIT(SendCommandFailure);
ZT_NEWTYPE(SetStateResponse, tavren::TavrenStateResponse, value);
ZT_NEWTYPE(TavrenAutoLaserPower, tavren::AutoLaserPowerRaw, value);
ZT_NEWTYPE(TavrenGetLogs, tavren::GetLogsResponse, value);
ZT_NEWTYPE(TavrenEmptyResponse, tavren::EmptyCommandResponse, value);
ZT_NEWTYPE(TavrenClientHello, tavren::ClientHelloResponse, value);
ZT_NEWTYPE(TavrenClientFinish, tavren::ClientFinishResponse, value);
ZT_NEWTYPE(TavrenLaserPattern, tavren::LaserPattern, value);
ZT_NEWTYPE(EegVersion, std::string, value);
ZT_NEWTYPE(EegMetadata, eeg::EegSourceMetadata, value);
ZT_NEWTYPE(DongleVersion, std::string, value);
ZT_NEWTYPE(Patch, std::string, value);
ZT_NEWTYPE(AvailableDiskSpace, double, value);
} // namespace response_data

// A command's result; the alternative's position is its number.
using ResponseData =
    std::variant<response_data::TestConnection, response_data::Bytes, response_data::Float, response_data::Integer,
                 response_data::Short, response_data::TavrenSerialNumbers, response_data::QuorVersion,
                 response_data::TavrenVersion, response_data::PulvexVersion, response_data::Disconnected,
                 response_data::DigitalState, response_data::SendCommandSuccess, response_data::SendCommandFailure,
                 response_data::SetStateResponse, response_data::TavrenAutoLaserPower, response_data::TavrenGetLogs,
                 response_data::TavrenEmptyResponse, response_data::TavrenClientHello,
                 response_data::TavrenClientFinish, response_data::TavrenLaserPattern, response_data::EegVersion,
                 response_data::EegMetadata, response_data::DongleVersion, response_data::Patch,
                 response_data::AvailableDiskSpace>;

// The id links the answer to its command. When response_data is absent, the Python Response is
// built with no response_data.
struct ResponseMessage {
    Uuid id;
    std::optional<ResponseData> response_data;
};
ZT_RECORD(ResponseMessage, (id, response_data));

namespace server_message {
// Chat text is handed to Python as a plain str.
struct Chat {
    std::string text;
};
ZT_TUPLE(Chat, (text));
struct Response {
    ResponseMessage message;
};
ZT_TUPLE(Response, (message));
// The Python layer reads the error's id and msg and reports them as a failed Response.
struct Error {
    tavren::CommandError error;
};
ZT_TUPLE(Error, (error));
// Has the same payload as Response; Python tells the two apart only by the packet tag.
struct CmdProgress {
    ResponseMessage message;
};
ZT_TUPLE(CmdProgress, (message));
} // namespace server_message

using ServerMessage =
    std::variant<server_message::Chat, server_message::Response, server_message::Error, server_message::CmdProgress>;

// Decodes the text of one frame. The result is large when it holds a laser
// pattern, so it is handed out on the heap.
zorvel_talk::Result<std::unique_ptr<ServerMessage>, json::Error> decode_server_message(simdjson::dom::parser& parser,
                                                                                       std::string_view text);
// The same, on a buffer that already has SIMDJSON_PADDING bytes after the text (no copy).
zorvel_talk::Result<std::unique_ptr<ServerMessage>, json::Error> decode_server_message(simdjson::dom::parser& parser,
                                                                                       json::PaddedText text);

} // namespace zorvel_command_common::packet
