/*
 * Decodes the text of one command-channel frame into a ServerMessage allocated on the heap. Both
 * overloads parse with the caller's simdjson parser and then share from_root, which passes a parse
 * error through unchanged and returns the reader's filled-in error when the JSON does not match a
 * ServerMessage.
 */
#include "zorvel_command_common/packet.hpp"

namespace zorvel_command_common::packet {
namespace {

zorvel_talk::Result<std::unique_ptr<ServerMessage>, json::Error>
from_root(zorvel_talk::Result<json::Element, json::Error> root) {
    if (!root)
        return root.take_error();
    auto out = std::make_unique<ServerMessage>();
    json::Error err;
    // The message is read in place on the heap, so no large copy is made.
    if (!json::read(*root, *out, err))
        return zorvel_talk::err(std::move(err));
    return out;
}

} // namespace

zorvel_talk::Result<std::unique_ptr<ServerMessage>, json::Error> decode_server_message(simdjson::dom::parser& parser,
                                                                                       std::string_view text) {
    return from_root(json::parse(parser, text));
}

zorvel_talk::Result<std::unique_ptr<ServerMessage>, json::Error> decode_server_message(simdjson::dom::parser& parser,
                                                                                       json::PaddedText text) {
    return from_root(json::parse_padded(parser, text.data, text.size));
}

} // namespace zorvel_command_common::packet
