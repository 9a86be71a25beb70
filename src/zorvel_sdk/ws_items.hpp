#pragma once
// What travels between the worker threads of a connection.
#include "zorvel_sdk/channel.hpp"
#include "zorvel_talk/prelude.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvel_sdk {

namespace ws_message {
// One text frame.
struct Text {
    std::string text;
};
ZT_TUPLE(Text, (text));
// One binary frame: the encoded message (or, for a Leave request, the closing of the connection).
struct Binary {
    zorvel_talk::ClientMessage msg;
};
ZT_TUPLE(Binary, (msg));
} // namespace ws_message

// A message towards the server.
using WsMessage = std::variant<ws_message::Text, ws_message::Binary>;

namespace ws_response {
// A decoded text frame.
struct Text {
    std::string text;
};
ZT_TUPLE(Text, (text));
// A decoded binary frame.
struct Binary {
    std::vector<std::uint8_t> bytes;
};
ZT_TUPLE(Binary, (bytes));
} // namespace ws_response

using WsResponse = std::variant<ws_response::Text, ws_response::Binary>;

// The request side is done: Python put None on the request queue.
struct EndMarker {};
// The WebSocket thread has returned: the end of the connection.
struct Completion {
    std::optional<std::string> io_error;
};

// The response channel carries decoded frames and the end of the connection
// in one order, so everything received before the end is delivered first.
using ResponseItem = std::variant<ws_response::Text, ws_response::Binary, EndMarker, Completion>;

using MessageChannel = Channel<std::optional<WsMessage>>;
using ResponseChannel = Channel<ResponseItem>;

} // namespace zorvel_sdk
