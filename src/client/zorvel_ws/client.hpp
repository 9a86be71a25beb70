#pragma once
// The WebSocket client: owns the network connection of one connect_websocket call.
#include "zorvel_ws/tls.hpp"
#include "zorvel_ws/ws_items.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zorvel_ws {

// Decoded items the response thread may be left to sleep through while more are decoded.
constexpr std::size_t WAKE_EVERY = 16;

// What a connection may be asked for beyond its URL: the package's own layer
// asks for it; the public contract has none of it.
struct Options {
    // With keepalive K > 0: a Ping goes out once nothing was received for K/2
    // seconds, and the connection fails once nothing was received for K.
    double keepalive = 0;
    // Over TLS (wss://): the server's certificate and the client's.
    TlsOptions tls;
    // Added to the upgrade request as they are (the caller checks them). The URL's
    // user information goes as Authorization: Basic.
    std::vector<std::pair<std::string, std::string>> headers;
    // Called on the client's thread once the upgrade is answered with 101.
    std::function<void()> on_open;
};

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
std::string run_websocket(const std::string& url, const Options& options, MessageChannel::Receiver messages,
                          ResponseChannel::Sender responses, const std::shared_ptr<StopHandle>& stop);

} // namespace zorvel_ws
