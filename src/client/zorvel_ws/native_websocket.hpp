#pragma once
// The WebSocket client: owns the network connection of one connect_websocket call.
#include "zorvel_talk/result.hpp"
#include "zorvel_ws/ws_items.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zorvel_ws::native_websocket {

// Where a URL points and what the upgrade request says.
struct Url {
    std::string host; // as written, brackets of an IPv6 literal removed
    std::string host_header;
    std::string port;
    std::string target;
};
ZT_RECORD(Url, (host, host_header, port, target));

// Plain ws:// and http:// only: there is no TLS layer. The error is why the URL
// cannot be used, in plain words.
zorvel_talk::Result<Url, std::string> parse_url(std::string_view url);

// Lets another thread stop a running client (used at interpreter exit).
class StopHandle {
  public:
    void stop(std::string reason);
    // Installs the action that stops the running client; runs it at once if
    // stop() came first.
    void on_stop(std::function<void(const std::string&)> action);
    void clear();

  private:
    std::mutex mutex_;
    std::function<void(const std::string&)> action_;
    std::string reason_;
    bool stopped_ = false;
};

// Runs the connection to `url` until it ends; returns the reason it ended, in plain words.
std::string run_websocket(const std::string& url, MessageChannel::Receiver messages, ResponseChannel::Sender responses,
                          const std::shared_ptr<StopHandle>& stop);

} // namespace zorvel_ws::native_websocket
