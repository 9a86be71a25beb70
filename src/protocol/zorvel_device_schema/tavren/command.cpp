/*
 * Reads Tavren command payloads. The JSON reader for AutoLaserPowerRaw always fails with a fixed
 * error text. from_raw splits a fixed-size serial-number block into text slots for the hub, the
 * followers and the modules, followed by the ASIC serial numbers as 4-byte words.
 */
#include "zorvel_device_schema/tavren/command.hpp"

#include "zorvel_talk/wire.hpp"

#include <algorithm>
#include <cstring>

namespace zorvel_device_schema::tavren {

// Always fails, leaving this text in err.
bool json_read(zorvel_talk::json::Element, AutoLaserPowerRaw&, zorvel_talk::json::Error& err) {
    err.text = "Should never deserialize AutoLaserPowerRaw";
    return false;
}

namespace {

// A zero-terminated text slot; invalid UTF-8 gives the fixed replacement.
std::string slot_text(std::span<const std::uint8_t> slot, const char* invalid) {
    // The text ends at the first zero byte, or at the end of the slot if it has none.
    const auto end = std::find(slot.begin(), slot.end(), std::uint8_t{0});
    const auto text = slot.first(static_cast<std::size_t>(end - slot.begin()));
    zorvel_talk::wire::WireError e;
    // Any invalid UTF-8 replaces the whole slot with the given text, not just the bad bytes.
    if (!zorvel_talk::wire::check_utf8(text, e))
        return invalid;
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

} // namespace

TavrenSerialNumbers from_raw(SerialNumbersRaw raw) {
    using R = SerialNumbersRaw;
    const std::span<const std::uint8_t> b = raw.bytes;
    TavrenSerialNumbers out;
    out.hub_serial_number = slot_text(b.subspan(0, R::SLOT), "NON UTF-8 HUB SERIAL NUMBER");
    // The layout is one hub slot, then FOLLOWERS slots, then MODULES slots, then ASICS groups of
    // ASIC_WORDS words. The first ASIC word therefore starts at SLOT × (1 + FOLLOWERS + MODULES).
    std::size_t at = R::SLOT;
    for (std::size_t i = 0; i < R::FOLLOWERS; ++i, at += R::SLOT)
        out.follower_serial_numbers.push_back(slot_text(b.subspan(at, R::SLOT), "NON UTF-8 FOLLOWER SERIAL NUMBER"));
    for (std::size_t i = 0; i < R::MODULES; ++i, at += R::SLOT)
        out.module_serial_numbers.push_back(slot_text(b.subspan(at, R::SLOT), "NON UTF-8 MODULE SERIAL NUMBER"));
    for (std::size_t i = 0; i < R::ASICS; ++i) {
        // Creates a vector of ASIC_WORDS zero words, each of which is overwritten below.
        auto& words = out.asic_serial_numbers.emplace_back(R::ASIC_WORDS);
        for (auto& w : words) {
            std::memcpy(&w, b.data() + at, 4); // little-endian, like every supported host
            at += 4;
        }
    }
    return out;
}

} // namespace zorvel_device_schema::tavren
