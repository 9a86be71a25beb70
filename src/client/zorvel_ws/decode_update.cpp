/*
 * Turns one binary server message into a response item, fast-pathing data updates: it peeks the
 * leading tag, and only other bodies go through the full Update decoder.
 */
#include "zorvel_ws/decode_update.hpp"

namespace zorvel_ws {

std::optional<ResponseItem> decode_update(std::span<const std::uint8_t> message, zorvel_talk::vec::Buffer* block,
                                          std::size_t& values_at,
                                          std::shared_ptr<const zorvel_talk::ModuleUrn>& last_urn) {
    namespace ts = zorvel_talk::transport;
    // The tag must equal the Data alternative's index in Body; the static_assert stops the build
    // if the variant's order changes.
    constexpr std::uint32_t DATA = 3;
    static_assert(std::is_same_v<std::variant_alternative_t<DATA, ts::update::Body>, ts::update::Data>);
    zorvel_talk::wire::Reader r(message);
    std::uint32_t tag = 0;
    if (!r.fixed(tag) || tag != DATA) {
        auto update = zorvel_talk::wire::decode<ts::Update>(message);
        if (!update)
            return std::nullopt;
        return ws_response::Binary{std::move(update->body), message.size()};
    }
    // Kept at the URN so the full URN is parsed only when its text differs from the last one seen.
    zorvel_talk::wire::Reader at_urn = r;
    std::span<const std::uint8_t> text;
    if (!r.length_prefixed(text))
        return std::nullopt;
    const std::string_view seen(reinterpret_cast<const char*>(text.data()), text.size());
    if (!last_urn || seen != last_urn->text()) {
        zorvel_talk::ModuleUrn urn;
        if (!zorvel_talk::wire::read(at_urn, urn))
            return std::nullopt;
        last_urn = std::make_shared<const zorvel_talk::ModuleUrn>(std::move(urn));
    }
    std::span<const std::uint8_t> store;
    if (!r.length_prefixed(store))
        return std::nullopt;
    // The store's offset in the message, plus eight bytes for the value count ahead of the values.
    values_at = static_cast<std::size_t>(store.data() - message.data()) + sizeof(std::uint64_t); // after their count
    return ws_response::Data{last_urn, zorvel_talk::store::DeStore::decode(store, block)};
}

} // namespace zorvel_ws
