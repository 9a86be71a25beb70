#pragma once
// What travels between the worker threads of a connection.
#include "zorvel_command_common/packet.hpp"
#include "zorvel_talk/prelude.hpp"
#include "zorvel_talk/store/annotated_store.hpp"
#include "zorvel_ws/channel.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvel_ws {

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
// A decoded text frame: one command packet (held on the heap: it can be large).
struct Text {
    std::unique_ptr<zorvel_command_common::packet::ServerMessage> message;
};
// A decoded binary frame: one update body, and the frame's size in bytes.
struct Binary {
    zorvel_talk::transport::update::Body body;
    std::size_t size = 0;
};
// A decoded binary frame holding a data update: its store decoded straight from
// the message into the store's arena (or why it could not be). The field list
// is matched on the response thread, which alone knows it. Consecutive updates
// of one module share one URN object, so neither side handles its text again.
// `arrival`: when the bytes that completed the message came off the socket
// (system clock), free of the delays between the threads.
struct Data {
    std::shared_ptr<const zorvel_talk::ModuleUrn> urn;
    zorvel_talk::Result<zorvel_talk::store::DeStore, zorvel_talk::ZorvelTalkError> store;
    std::chrono::system_clock::time_point arrival{};
};
} // namespace ws_response

// The request side is done: Python put None on the request queue.
struct EndMarker {};
// The WebSocket thread has returned: the end of the connection, and why.
struct Completion {
    std::string reason;
};

// The response channel carries decoded frames and the end of the connection
// in one order, so everything received before the end is delivered first.
using ResponseItem = std::variant<ws_response::Text, ws_response::Binary, ws_response::Data, EndMarker, Completion>;

using MessageChannel = Channel<std::optional<WsMessage>>;
using ResponseChannel = Channel<ResponseItem>;

} // namespace zorvel_ws
