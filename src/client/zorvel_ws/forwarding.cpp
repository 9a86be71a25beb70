/*
 * Runs a detached thread that drains the message channel and posts each message, then one nullopt
 * end, into the mailbox for the client's thread; each post holds only a weak pointer, so posts
 * that outlive the target do nothing.
 */
#include "zorvel_ws/forwarding.hpp"

#include <thread>

namespace zorvel_ws {
namespace {

void forward_all(MessageChannel::Receiver& messages, Mailbox& mailbox, const std::weak_ptr<ForwardTarget>& target) {
    for (;;) {
        auto item = messages.recv();
        // A closed channel and an empty item both end the stream: nullopt is posted once and the
        // loop returns.
        const bool end = !item || !*item;
        std::optional<WsMessage> message;
        if (!end)
            message = std::move(**item);
        mailbox.post([target, message = std::move(message)]() mutable {
            if (auto t = target.lock())
                t->forwarded(std::move(message));
        });
        if (end)
            return;
    }
}

} // namespace

void start_forwarding(MessageChannel::Receiver messages, std::shared_ptr<Mailbox> mailbox,
                      std::weak_ptr<ForwardTarget> target) {
    auto receiver = std::make_shared<MessageChannel::Receiver>(std::move(messages));
    std::thread([receiver, mailbox, target] {
        try {
            forward_all(*receiver, *mailbox, target);
        } catch (const std::exception& e) {
            // Out of memory, most likely: end the connection rather than the process.
            const std::string why = e.what();
            try {
                mailbox->post([target, why] {
                    if (auto t = target.lock())
                        t->fail(why);
                });
            } catch (const std::exception&) {
            }
        }
    }).detach();
}

} // namespace zorvel_ws
