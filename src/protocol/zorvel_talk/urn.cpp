/*
 * Builds and checks URN text with Boost regular expressions, each compiled once in a
 * function-local static. ZorvelUrn::new_ only tests for the current or legacy prefix. The module
 * and field constructors also need the whole text to match MODULE_RE or FIELD_RE, which
 * module_split and field_split reuse to pull out the captured parts.
 */
#include "zorvel_talk/urn.hpp"

namespace zorvel_talk {
namespace {

// Only dots are backslash-escaped, so an authority may hold no other regex metacharacter.
std::string escaped(std::string_view literal) {
    std::string out;
    for (char c : literal) {
        if (c == '.')
            out += '\\';
        out += c;
    }
    return out;
}

// [[:word:]] is spelled out so that no locale can widen it beyond ASCII.
const std::string ID = "([A-Za-z0-9_]+|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})";
// One or more ASCII word characters or dots, so "temp.x" is captured whole, while a slash or
// hyphen ends it.
const std::string NAME = "((?:[A-Za-z0-9_]|\\.)+)";

std::string auth() {
    // The legacy authority must be followed by "/v1", so the patterns accept both
    // "urn:zorvel.net/module/..." and "urn:zorvellabs.com/v1/module/...".
    return "(?:" + escaped(URN_AUTHORITY) + "|" + escaped(URN_LEGACY_AUTHORITY) + "/v1)";
}

// Whole-text matches: regex_match anchors at the very start and end, so a
// trailing line break fails.
bool prefix_match(const boost::regex& re, std::string_view text) {
    // match_continuous pins the match to the first character but lets it stop early, so any text
    // after the prefix passes.
    return boost::regex_search(text.begin(), text.end(), re, boost::match_continuous);
}

} // namespace

const boost::regex& URN_RE() {
    static const boost::regex re("urn:" + escaped(URN_AUTHORITY) + "/");
    return re;
}
const boost::regex& URN_OLD_RE() {
    static const boost::regex re("urn:" + escaped(URN_LEGACY_AUTHORITY) + "/v1/");
    return re;
}
const boost::regex& MODULE_RE() {
    static const boost::regex re("urn:" + auth() + "/module/" + ID + "/" + NAME);
    return re;
}
const boost::regex& FIELD_RE() {
    static const boost::regex re("urn:" + auth() + "/field/" + ID + "/" + NAME + "/" + NAME);
    return re;
}

// Text after either prefix is kept verbatim; empty or unprefixed text gives InvalidUrn.
Result<ZorvelUrn, InvalidUrn> ZorvelUrn::new_(std::string_view text) {
    if (prefix_match(URN_RE(), text) || prefix_match(URN_OLD_RE(), text))
        return ZorvelUrn{std::string(text)};
    return err(InvalidUrn{});
}

Result<DeviceUrn, InvalidUrn> DeviceUrn::new_(std::string_view id) {
    std::string text = "urn:";
    text += URN_AUTHORITY;
    text += "/device/";
    text += id;
    // The id itself is not checked, only the total length: with the 22-byte prefix, an id may have
    // at most 105 bytes.
    if (text.size() > MAX_URN)
        return err(InvalidUrn{});
    return DeviceUrn{ZorvelUrn{std::move(text)}};
}

Result<ModuleUrn, InvalidUrn> ModuleUrn::from_string(std::string text) {
    auto urn = ZorvelUrn::new_(text);
    // The prefix test alone would also accept field or device URNs.
    if (!urn || !module_split(text))
        return err(InvalidUrn{});
    return ModuleUrn{std::move(*urn)};
}

Result<DeviceUrn, InvalidUrn> ModuleUrn::device_urn() const {
    // For example "urn:zorvellabs.com/v1/module/abc/temp" splits to ("abc", "temp") and gives
    // "urn:zorvel.net/device/abc".
    auto parts = module_split(urn.text);
    if (!parts)
        return err(InvalidUrn{});
    return DeviceUrn::new_(parts->first);
}

Result<FieldUrn, InvalidUrn> FieldUrn::from_string(std::string_view text) {
    auto urn = ZorvelUrn::new_(text);
    if (!urn || !field_split(text))
        return err(InvalidUrn{});
    return FieldUrn{std::move(*urn)};
}

std::optional<std::pair<std::string, std::string>> module_split(std::string_view urn) {
    boost::match_results<std::string_view::const_iterator> m;
    if (!boost::regex_match(urn.begin(), urn.end(), m, MODULE_RE()))
        return std::nullopt;
    return std::pair{m.str(1), m.str(2)};
}

std::optional<std::tuple<std::string, std::string, std::string>> field_split(std::string_view urn) {
    boost::match_results<std::string_view::const_iterator> m;
    if (!boost::regex_match(urn.begin(), urn.end(), m, FIELD_RE()))
        return std::nullopt;
    return std::tuple{m.str(1), m.str(2), m.str(3)};
}

} // namespace zorvel_talk
