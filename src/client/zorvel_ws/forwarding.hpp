#pragma once
// The forwarding thread: moves messages from the message channel into the
// client's mailbox, where the client takes them on its own thread.
#include "zorvel_ws/mailbox.hpp"
#include "zorvel_ws/ws_items.hpp"

#include <memory>
#include <optional>
#include <string>

namespace zorvel_ws {

// What receives the forwarded messages, on the thread that runs the mailbox.
class ForwardTarget {
  public:
    virtual ~ForwardTarget() = default;
    // One message; nullopt once the request side is done (its end marker, or the channel closed).
    virtual void forwarded(std::optional<WsMessage> message) = 0;
    // The thread could not go on (out of memory, most likely).
    virtual void fail(std::string why) = 0;
};

// Starts the thread; it ends after forwarding the end. It is not joined: it may
// outlive the target, whose posts are then dropped. Throws std::system_error when
// no thread can be started.
void start_forwarding(MessageChannel::Receiver messages, std::shared_ptr<Mailbox> mailbox,
                      std::weak_ptr<ForwardTarget> target);

} // namespace zorvel_ws
