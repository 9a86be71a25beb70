/*
 * The text is parsed with the caller's reusable parser and read into a newly allocated
 * ServerMessage. Both a parse failure and a read failure come back as json::Error.
 */
#include "zorvel_command_common/packet.hpp"

namespace zorvel_command_common::packet {

zorvel_talk::Result<std::unique_ptr<ServerMessage>, json::Error> decode_server_message(simdjson::dom::parser& parser,
                                                                                       std::string_view text) {
    auto root = json::parse(parser, text);
    if (!root)
        return root.take_error();
    auto out = std::make_unique<ServerMessage>();
    json::Error err;
    if (!json::read(*root, *out, err))
        return zorvel_talk::err(std::move(err));
    return out;
}

} // namespace zorvel_command_common::packet
