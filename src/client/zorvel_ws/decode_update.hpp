#pragma once
// A binary message from the server as the item the response thread receives.
#include "zorvel_ws/ws_items.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace zorvel_ws {

// One binary message as an update body. A data update's store is decoded at
// once: its values stay in the message's block, which the store then takes
// (`*block` is left empty), or else are copied from it into the store's arena.
// Either way there is at most one copy of them after the socket. `values_at`
// is set to where in the message a store's first values begin (left alone for
// any other message). `last_urn` is the module URN of the last data update,
// reused while the module stays the same. Nullopt when the message does not
// decode; the block is never taken then.
std::optional<ResponseItem> decode_update(std::span<const std::uint8_t> message, zorvel_talk::vec::Buffer* block,
                                          std::size_t& values_at,
                                          std::shared_ptr<const zorvel_talk::ModuleUrn>& last_urn);

} // namespace zorvel_ws
