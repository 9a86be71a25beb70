#include "zorvel_talk/debug.hpp"
#include "zorvel_talk/wire.hpp"
#include "zorvel_ws/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace zorvel_ws;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Every wait in these tests is bounded by this.
constexpr auto WAIT = std::chrono::seconds(10);

using Socket = websocket::stream<beast::tcp_stream>;

// A WebSocket server on loopback for one connection, run by a coroutine on a
// thread of its own. The script gets the accepted TCP socket.
class Server {
  public:
    using Script = std::function<asio::awaitable<void>(tcp::socket)>;

    explicit Server(Script script) : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(ioc_, serve(acceptor_, std::move(script)), [this](std::exception_ptr e) { done_.set_value(e); });
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~Server() {
        ioc_.stop();
        thread_.join();
    }

    std::string url(const std::string& target = "/") const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + target;
    }

    // Waits for the script to end; true when it ran to its end without an exception.
    bool finished() {
        auto f = done_.get_future();
        if (f.wait_for(WAIT) != std::future_status::ready)
            return false;
        if (auto e = f.get()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                ADD_FAILURE() << "server: " << x.what();
            }
            return false;
        }
        return true;
    }

  private:
    static asio::awaitable<void> serve(tcp::acceptor& acceptor, Script script) {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        co_await script(std::move(socket));
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::promise<std::exception_ptr> done_;
    std::thread thread_;
};

// The client under test on a thread of its own, as the extension runs it.
class Client {
  public:
    explicit Client(const std::string& url) {
        auto [msg_tx, msg_rx] = MessageChannel::make();
        auto [resp_tx, resp_rx] = ResponseChannel::make();
        messages_.emplace(std::move(msg_tx));
        responses_.emplace(std::move(resp_rx));
        thread_ = std::thread([this, url, rx = std::make_shared<MessageChannel::Receiver>(std::move(msg_rx)),
                               tx = std::make_shared<ResponseChannel::Sender>(std::move(resp_tx))]() mutable {
            ended_.set_value(run_websocket(url, Options{}, std::move(*rx), std::move(*tx), stop_));
        });
    }
    ~Client() {
        stop_->stop("the test ended");
        messages_.reset(); // lets the forwarding thread go
        thread_.join();
    }

    void send(WsMessage m) { messages_->send(std::move(m)); }
    void end() { messages_->send(std::nullopt); }

    // The next decoded frame; nullopt once the client has ended (or after WAIT,
    // when it is stopped so that nothing hangs).
    std::optional<ResponseItem> next() {
        auto f = std::async(std::launch::async, [this] { return responses_->recv(); });
        if (f.wait_for(WAIT) != std::future_status::ready) {
            ADD_FAILURE() << "no item within the time limit";
            stop_->stop("no item within the time limit");
        }
        return f.get();
    }

    // Waits for run_websocket to return; the reason it gives for the ending.
    std::optional<std::string> ended() {
        auto f = ended_.get_future();
        if (f.wait_for(WAIT) != std::future_status::ready)
            return std::nullopt;
        return f.get();
    }

  private:
    std::optional<MessageChannel::Sender> messages_;
    std::optional<ResponseChannel::Receiver> responses_;
    std::shared_ptr<StopHandle> stop_ = std::make_shared<StopHandle>();
    std::promise<std::string> ended_;
    std::thread thread_;
};

std::string text_of(beast::flat_buffer& b) {
    return beast::buffers_to_string(b.data());
}

const zorvel_talk::transport::Update EMPTY_RESPONSE{zorvel_talk::transport::update::Response{
    zorvel_talk::transport::Response{{7}, true, zorvel_talk::transport::response::Empty{}}}};

} // namespace

TEST(WebSocketClient, ExchangesMessagesAndAnswersPings) {
    struct Seen {
        std::string target, first, after_ping;
        bool pong = false;
    };
    auto seen = std::make_shared<Seen>();
    Server server([seen](tcp::socket s) -> asio::awaitable<void> {
        Socket ws(std::move(s));
        ws.control_callback([seen](websocket::frame_type kind, beast::string_view) {
            seen->pong = seen->pong || kind == websocket::frame_type::pong;
        });
        http::request<http::empty_body> upgrade;
        beast::flat_buffer buf;
        co_await http::async_read(ws.next_layer(), buf, upgrade, asio::use_awaitable);
        seen->target = std::string(upgrade.target());
        co_await ws.async_accept(upgrade, asio::use_awaitable);
        buf.clear();
        co_await ws.async_read(buf, asio::use_awaitable);
        seen->first = (ws.got_text() ? "text: " : "binary: ") + text_of(buf);
        ws.binary(true);
        const auto update = zorvel_talk::wire::encode(EMPTY_RESPONSE);
        co_await ws.async_write(asio::buffer(update), asio::use_awaitable);
        co_await ws.async_ping({}, asio::use_awaitable);
        // The client reads the ping before this text, so its pong precedes its next message.
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string(R"({"Chat": "hi"})")), asio::use_awaitable);
        buf.clear();
        co_await ws.async_read(buf, asio::use_awaitable);
        seen->after_ping = text_of(buf);
        co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    });
    Client client(server.url("/stream?x=1"));
    client.send(ws_message::Text{"hello"});

    auto binary = client.next();
    ASSERT_TRUE(binary && std::holds_alternative<ws_response::Binary>(*binary));
    EXPECT_EQ(zorvel_talk::debug::to_string(std::get<ws_response::Binary>(*binary).body),
              zorvel_talk::debug::to_string(EMPTY_RESPONSE.body));
    auto text = client.next();
    ASSERT_TRUE(text && std::holds_alternative<ws_response::Text>(*text));
    const auto& packet = *std::get<ws_response::Text>(*text).message;
    using Chat = zorvel_command_common::packet::server_message::Chat;
    ASSERT_TRUE(std::holds_alternative<Chat>(packet));
    EXPECT_EQ(std::get<Chat>(packet).text, "hi");

    client.send(ws_message::Text{"after"});
    EXPECT_TRUE(server.finished());
    EXPECT_EQ(seen->target, "/stream?x=1");
    EXPECT_EQ(seen->first, "text: hello");
    EXPECT_EQ(seen->after_ping, "after");
    EXPECT_TRUE(seen->pong);
    EXPECT_FALSE(client.next()) << "the server's close ends the client";
    EXPECT_EQ(client.ended(), std::optional<std::string>("server closed the connection: 1000 normal closure"));
}

TEST(WebSocketClient, EndMarkerClosesTheConnection) {
    auto read_failed = std::make_shared<bool>(false);
    Server server([read_failed](tcp::socket s) -> asio::awaitable<void> {
        Socket ws(std::move(s));
        co_await ws.async_accept(asio::use_awaitable);
        beast::flat_buffer buf;
        boost::system::error_code ec;
        co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
        *read_failed = static_cast<bool>(ec);
    });
    Client client(server.url());
    client.end();
    EXPECT_TRUE(server.finished());
    EXPECT_TRUE(*read_failed);
    EXPECT_FALSE(client.next());
    EXPECT_EQ(client.ended(), std::optional<std::string>("closed by the client"));
}

TEST(WebSocketClient, RefusedHandshakeEndsTheClientWithoutItems) {
    Server server([](tcp::socket s) -> asio::awaitable<void> {
        beast::flat_buffer buf;
        http::request<http::empty_body> upgrade;
        co_await http::async_read(s, buf, upgrade, asio::use_awaitable);
        http::response<http::string_body> refusal{http::status::forbidden, upgrade.version()};
        refusal.body() = "no";
        refusal.prepare_payload();
        co_await http::async_write(s, refusal, asio::use_awaitable);
    });
    Client client(server.url());
    EXPECT_TRUE(server.finished());
    EXPECT_FALSE(client.next());
    EXPECT_EQ(client.ended(), std::optional<std::string>("handshake refused: HTTP 403 Forbidden"));
}

TEST(WebSocketClient, UnusableUrlEndsTheClientAtOnce) {
    Client client("ftp://127.0.0.1:1/");
    EXPECT_FALSE(client.next());
    EXPECT_EQ(client.ended(), std::optional<std::string>("unsupported URL scheme \"ftp\""));
}

// Items decoded from one read of the socket wake the reader together; none may
// be left waiting once the server falls silent, whatever their number.
TEST(WebSocketClient, EveryItemOfABurstArrivesWhileTheServerStaysSilent) {
    constexpr int BURST = static_cast<int>(WAKE_EVERY) / 2; // fewer than the reader is woken for at the latest
    Server server([](tcp::socket s) -> asio::awaitable<void> {
        Socket ws(std::move(s));
        co_await ws.async_accept(asio::use_awaitable);
        // The frames in one write, so that the client reads them at once.
        const auto update = zorvel_talk::wire::encode(EMPTY_RESPONSE);
        std::vector<std::uint8_t> frames;
        for (int i = 0; i < BURST; ++i) {
            frames.push_back(0x82); // FIN, binary
            frames.push_back(static_cast<std::uint8_t>(update.size()));
            frames.insert(frames.end(), update.begin(), update.end());
        }
        co_await asio::async_write(ws.next_layer(), asio::buffer(frames), asio::use_awaitable);
        beast::flat_buffer buf;
        co_await ws.async_read(buf, asio::use_awaitable); // silent until the client has them all
        co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    });
    Client client(server.url());
    for (int i = 0; i < BURST; ++i) {
        SCOPED_TRACE(::testing::Message() << "item " << i);
        auto item = client.next();
        ASSERT_TRUE(item && std::holds_alternative<ws_response::Binary>(*item));
    }
    client.send(ws_message::Text{"all there"});
    EXPECT_TRUE(server.finished());
}

namespace {

// A server frame (unmasked) of `payload`.
void append_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode, bool fin,
                  std::span<const std::uint8_t> payload) {
    out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 65536) {
        out.insert(out.end(), {126, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    out.insert(out.end(), payload.begin(), payload.end());
}

// A data update of one float column holding first, first + 1, ...
std::vector<std::uint8_t> data_update(std::size_t n, float first) {
    std::vector<std::uint8_t> store;
    const auto put = [&](auto v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        store.insert(store.end(), p, p + sizeof v);
    };
    put(std::uint64_t{1}); // one timestamp
    put(std::uint64_t{42});
    put(std::uint64_t{1}); // one column: a vector of F32
    put(std::uint32_t{0});
    put(std::uint32_t{5});
    put(std::uint64_t{n});
    for (std::size_t i = 0; i < n; ++i)
        put(first + static_cast<float>(i));
    auto urn = zorvel_talk::ModuleUrn::from_string("urn:zorvel.net/module/d/m");
    return zorvel_talk::wire::encode(zorvel_talk::transport::Update{
        zorvel_talk::transport::update::Data{zorvel_talk::transport::DataUpdate{std::move(*urn), std::move(store)}}});
}

// A server that writes `stream` (raw frames) in one go, then waits for one
// message from the client before it closes.
Server::Script writes_then_waits(const std::vector<std::uint8_t>& stream) {
    return [&stream](tcp::socket s) -> asio::awaitable<void> {
        Socket ws(std::move(s));
        co_await ws.async_accept(asio::use_awaitable);
        co_await asio::async_write(ws.next_layer(), asio::buffer(stream), asio::use_awaitable);
        beast::flat_buffer buf;
        co_await ws.async_read(buf, asio::use_awaitable);
        co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    };
}

} // namespace

// A long run of mid-sized frames in one write: many are served from what was
// read ahead, some at once and some later (past a bound on the depth of
// completions in a row); every one arrives whole and in order.
TEST(WebSocketClient, ARunOfBufferedFramesArrivesWholeInOrder) {
    constexpr std::size_t FRAMES = 300, FLOATS = 500; // about 2 KB each: one chunk holds several
    std::vector<std::uint8_t> stream;
    for (std::size_t k = 0; k < FRAMES; ++k)
        append_frame(stream, 0x2, true, data_update(FLOATS, static_cast<float>(k * 1000)));
    Server server(writes_then_waits(stream));
    Client client(server.url());
    for (std::size_t k = 0; k < FRAMES; ++k) {
        SCOPED_TRACE(::testing::Message() << "message " << k);
        auto item = client.next();
        ASSERT_TRUE(item);
        auto* data = std::get_if<ws_response::Data>(&*item);
        ASSERT_TRUE(data && data->store);
        const auto values = std::get<zorvel_talk::vec::TypedVec>(data->store->columns.at(0)).as<float>();
        ASSERT_EQ(values.size(), FLOATS);
        EXPECT_EQ(values.front(), static_cast<float>(k * 1000));
        EXPECT_EQ(values.back(), static_cast<float>(k * 1000 + FLOATS - 1));
    }
    client.send(ws_message::Text{"all there"});
    EXPECT_TRUE(server.finished());
}

// Large frames (read straight into the message) and small ones (read ahead in
// chunks) mixed in one write: every message arrives whole and in order.
TEST(WebSocketClient, LargeAndSmallFramesMixedArriveWholeInOrder) {
    // Per message: its float count (0 for a small response), and the size of its fragments.
    const std::vector<std::pair<std::size_t, std::size_t>> messages = {
        {60000, 20000}, {0, 0}, {0, 0}, {5000, 1 << 20}, {0, 0}, {30000, 100000}, {8, 1 << 20}, {70000, 7000}, {0, 0},
    };
    std::vector<std::uint8_t> stream;
    for (std::size_t k = 0; k < messages.size(); ++k) {
        const auto [floats, fragment] = messages[k];
        const auto payload =
            floats ? data_update(floats, static_cast<float>(k * 100000)) : zorvel_talk::wire::encode(EMPTY_RESPONSE);
        std::span<const std::uint8_t> rest(payload);
        std::uint8_t opcode = 0x2;
        do {
            const auto part = rest.first(std::min(rest.size(), fragment ? fragment : rest.size()));
            rest = rest.subspan(part.size());
            append_frame(stream, opcode, rest.empty(), part);
            opcode = 0x0;
        } while (!rest.empty());
    }
    Server server(writes_then_waits(stream));
    Client client(server.url());
    for (std::size_t k = 0; k < messages.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "message " << k);
        auto item = client.next();
        ASSERT_TRUE(item);
        const std::size_t floats = messages[k].first;
        if (!floats) {
            EXPECT_TRUE(std::holds_alternative<ws_response::Binary>(*item));
            continue;
        }
        auto* data = std::get_if<ws_response::Data>(&*item);
        ASSERT_TRUE(data && data->store);
        const auto values = std::get<zorvel_talk::vec::TypedVec>(data->store->columns.at(0)).as<float>();
        ASSERT_EQ(values.size(), floats);
        for (std::size_t i = 0; i < floats; i += 997)
            ASSERT_EQ(values[i], static_cast<float>(k * 100000 + i));
        EXPECT_EQ(values.back(), static_cast<float>(k * 100000 + floats - 1));
    }
    client.send(ws_message::Text{"all there"});
    EXPECT_TRUE(server.finished());
}
