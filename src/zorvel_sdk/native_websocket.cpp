#include "zorvel_sdk/native_websocket.hpp"

namespace zorvel_sdk::native_websocket {

void StopHandle::stop() {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        action = action_;
    }
    if (action)
        action();
}

void StopHandle::on_stop(std::function<void()> action) {
    bool run;
    {
        std::lock_guard lock(mutex_);
        action_ = action;
        run = stopped_;
    }
    if (run && action)
        action();
}

void StopHandle::clear() {
    std::lock_guard lock(mutex_);
    action_ = nullptr;
}

zorvel_talk::Result<zorvel_talk::Unit, std::string> run_websocket(const std::string&, MessageChannel::Receiver,
                                                                  ResponseChannel::Sender,
                                                                  const std::shared_ptr<StopHandle>&) {
    // No network client yet: every connection ends as a failed handshake does.
    return zorvel_talk::err(std::string("WebSocket client not available"));
}

} // namespace zorvel_sdk::native_websocket
