#pragma once
// URNs naming devices, modules and fields. Each owns its text, never normalised.
#include "zorvel_talk/describe.hpp"
#include "zorvel_talk/result.hpp"

#include <boost/regex.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace zorvel_talk {

inline constexpr std::string_view URN_AUTHORITY = "zorvel.net";
inline constexpr std::string_view URN_LEGACY_AUTHORITY = "zorvellabs.com";
// The greatest length, in bytes, of a device URN.
inline constexpr std::size_t MAX_URN = 127;
// The dictionary key of a data store's timestamps.
inline constexpr std::string_view TIMESTAMP_KEY = "urn:zorvel.net/field/timestamp";

// The error of a failed URN construction.
struct InvalidUrn {};
ZT_TUPLE(InvalidUrn, ());

// Any URN: its text begins with the current or the legacy prefix.
struct ZorvelUrn {
    std::string text;
    static Result<ZorvelUrn, InvalidUrn> new_(std::string_view text);
};
ZT_TUPLE(ZorvelUrn, (text));

struct DeviceUrn {
    ZorvelUrn urn;
    // "urn:" URN_AUTHORITY "/device/" id; refused past MAX_URN bytes.
    static Result<DeviceUrn, InvalidUrn> new_(std::string_view id);
    const std::string& text() const { return urn.text; }
};
ZT_TUPLE(DeviceUrn, (urn));

struct ModuleUrn {
    ZorvelUrn urn;
    static Result<ModuleUrn, InvalidUrn> from_string(std::string text);
    // The device URN, always with the current authority; refused when the text does not split.
    Result<DeviceUrn, InvalidUrn> device_urn() const;
    const std::string& text() const { return urn.text; }
};
ZT_TUPLE(ModuleUrn, (urn));

struct FieldUrn {
    ZorvelUrn urn;
    static Result<FieldUrn, InvalidUrn> from_string(std::string_view text);
    const std::string& text() const { return urn.text; }
};
ZT_TUPLE(FieldUrn, (urn));

// The patterns, compiled once on first use (thread-safe).
const boost::regex& URN_RE();
const boost::regex& URN_OLD_RE();
const boost::regex& MODULE_RE();
const boost::regex& FIELD_RE();

// (device id, module name) of a module URN, or nothing.
std::optional<std::pair<std::string, std::string>> module_split(std::string_view urn);
// (device id, module name, field name) of a field URN, or nothing.
std::optional<std::tuple<std::string, std::string, std::string>> field_split(std::string_view urn);

// The device URN for a device id (its text form).
inline Result<DeviceUrn, InvalidUrn> device_urn(std::string_view id) {
    return DeviceUrn::new_(id);
}

} // namespace zorvel_talk
