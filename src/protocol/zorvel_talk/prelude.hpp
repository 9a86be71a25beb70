#pragma once
// What every user of the protocol library needs: URNs, errors, the encoding
// and the message a client sends.
#include "zorvel_talk/error.hpp"
#include "zorvel_talk/transport/update.hpp"
#include "zorvel_talk/urn.hpp"
#include "zorvel_talk/wire.hpp"

namespace zorvel_talk {

namespace client_message {
ZT_NEWTYPE(Request, transport::Request, request);
ZT_NEWTYPE(Update, transport::Update, update);
} // namespace client_message

// What one binary frame from the client holds.
using ClientMessage = std::variant<client_message::Request, client_message::Update>;

} // namespace zorvel_talk
