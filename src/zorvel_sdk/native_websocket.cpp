// The WebSocket client of one connection: a single-threaded io_context owns the
// socket; outgoing messages arrive through a mailbox that any thread may post
// to; every incoming message is decoded at once and sent on the response channel.
#include "zorvel_sdk/native_websocket.hpp"
#include "zorvel_talk/diagnostic.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <thread>

namespace zorvel_sdk::native_websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(1);
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(5);
// How long a closing handshake or a flush of queued frames may take before the socket is shut.
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(500);
constexpr std::size_t READ_CHUNK = 256 * 1024;

} // namespace

std::optional<Url> parse_url(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "ws" && scheme != "http")
        return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    Url out;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        out.host_header = std::string(authority.substr(0, close + 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return std::nullopt;
            port = after.substr(1);
        }
    } else {
        const auto c = authority.rfind(':');
        out.host = std::string(authority.substr(0, c));
        out.host_header = out.host;
        if (c != std::string_view::npos)
            port = authority.substr(c + 1);
    }
    if (out.host.empty())
        return std::nullopt;
    if (port.empty()) {
        out.port = "80";
    } else {
        unsigned p = 0;
        for (char ch : port) {
            if (ch < '0' || ch > '9' || (p = p * 10 + static_cast<unsigned>(ch - '0')) > 65535)
                return std::nullopt;
        }
        if (p == 0)
            return std::nullopt;
        out.port = std::string(port);
    }
    if (auto hash = tail.find('#'); hash != std::string_view::npos)
        tail = tail.substr(0, hash);
    out.target = tail.empty() ? "/" : (tail[0] == '?' ? "/" + std::string(tail) : std::string(tail));
    return out;
}

// What any thread may post to the running client; posts after it stopped are dropped.
class Mailbox {
  public:
    template <class F> void post(F&& f) {
        std::lock_guard lock(mutex_);
        if (ioc_)
            asio::post(*ioc_, std::forward<F>(f));
    }
    void open(asio::io_context& ioc) {
        std::lock_guard lock(mutex_);
        ioc_ = &ioc;
    }
    void close() {
        std::lock_guard lock(mutex_);
        ioc_ = nullptr;
    }

  private:
    std::mutex mutex_;
    asio::io_context* ioc_ = nullptr;
};

namespace {

// Beneath the WebSocket layer: reads the socket in chunks. Beast reads each frame
// header into a 1.5 KB buffer and each payload frame by frame, which costs a
// system call (and a TCP window update) per small frame; served from here, a
// stream of small frames costs one per chunk. A read of at least DIRECT bytes
// while nothing is buffered goes straight into the caller's buffer, so large
// payloads are still copied once.
class ReadAhead {
  public:
    using next_layer_type = beast::basic_stream<tcp, asio::io_context::executor_type>;
    using executor_type = next_layer_type::executor_type;
    static constexpr std::size_t CHUNK = 32 * 1024;
    static constexpr std::size_t DIRECT = 16 * 1024;

    explicit ReadAhead(asio::io_context& ioc) : next_(ioc), buf_(CHUNK) {}
    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }

    template <class Buffers, class Token> auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) { read_some(std::move(handler), b); }, token, buffers);
    }
    template <class Buffers, class Token> auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    template <class Handler, class Buffers> void read_some(Handler handler, const Buffers& buffers) {
        if (begin_ < end_) { // completes later, never inside the call
            const std::size_t n = serve(buffers);
            auto ex = asio::get_associated_executor(handler, get_executor());
            asio::post(ex, beast::bind_front_handler(std::move(handler), boost::system::error_code{}, n));
        } else if (asio::buffer_size(buffers) >= DIRECT) {
            next_.async_read_some(buffers, std::move(handler));
        } else {
            next_.async_read_some(asio::buffer(buf_), [this, buffers, handler = std::move(handler)](
                                                          boost::system::error_code e, std::size_t n) mutable {
                begin_ = 0;
                end_ = n;
                const std::size_t served = serve(buffers);
                std::move(handler)(e, served);
            });
        }
    }
    template <class Buffers> std::size_t serve(const Buffers& buffers) {
        const std::size_t n = asio::buffer_copy(buffers, asio::buffer(buf_.data() + begin_, end_ - begin_));
        begin_ += n;
        return n;
    }

    next_layer_type next_;
    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0, end_ = 0;
};

// The closing handshake's end runs on the socket itself; what is read ahead is dropped then.
template <class Handler> void async_teardown(beast::role_type role, ReadAhead& s, Handler&& handler) {
    boost::beast::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// One binary message as an update body. A data update's store is decoded at
// once, straight from the message into the store's arena: the only copy of its
// values after the socket.
std::optional<ResponseItem> decode_update(std::span<const std::uint8_t> message) {
    namespace ts = zorvel_talk::transport;
    constexpr std::uint32_t DATA = 3;
    static_assert(std::is_same_v<std::variant_alternative_t<DATA, ts::update::Body>, ts::update::Data>);
    zorvel_talk::wire::Reader r(message);
    std::uint32_t tag = 0;
    if (!r.fixed(tag) || tag != DATA) {
        auto update = zorvel_talk::wire::decode<ts::Update>(message);
        if (!update)
            return std::nullopt;
        return ws_response::Binary{std::move(update->body)};
    }
    zorvel_talk::ModuleUrn urn;
    std::span<const std::uint8_t> store;
    if (!zorvel_talk::wire::read(r, urn) || !r.length_prefixed(store))
        return std::nullopt;
    return ws_response::Data{std::move(urn), zorvel_talk::store::DeStore::decode(store)};
}

class Client : public std::enable_shared_from_this<Client> {
  public:
    Client(asio::io_context& ioc, ResponseChannel::Sender responses, std::shared_ptr<Mailbox> mailbox)
        : ioc_(ioc), ws_(ioc), resolver_(ioc), timer_(ioc), responses_(std::move(responses)),
          mailbox_(std::move(mailbox)) {}

    void start(const std::string& url, MessageChannel::Receiver messages) {
        if (stopped_)
            return; // stopped (interpreter exit) before it began: the receiver goes with the closure
        messages_.emplace(std::move(messages));
        auto parsed = parse_url(url);
        if (!parsed)
            return stop_now(); // unknown or secure scheme, or no URL at all: as unreachable
        url_ = std::move(*parsed);
        start_ = Clock::now();
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(url_.host, ec);
        if (!ec) {
            // A numeric host needs no name resolution.
            const auto port = static_cast<unsigned short>(std::stoul(url_.port));
            connect(std::vector<tcp::endpoint>{tcp::endpoint(address, port)});
            return;
        }
        timer_.expires_after(CONNECT_TIMEOUT);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code e) {
            if (!e && !self->connected_)
                self->stop_now();
        });
        resolver_.async_resolve(
            url_.host, url_.port,
            [self = shared_from_this()](boost::system::error_code e, tcp::resolver::results_type r) {
                if (e || self->stopped_)
                    return self->stop_now();
                self->connect(std::vector<tcp::endpoint>(r.begin(), r.end()));
            });
    }

    // From the mailbox.
    void send_text(std::string text) {
        if (!open_ || stopping_)
            return;
        out_.push_back({true, std::vector<std::uint8_t>(text.begin(), text.end())});
        write_next();
    }

    void send_binary(std::optional<zorvel_talk::ClientMessage> msg) {
        if (!msg)
            return stop();
        if (auto* r = std::get_if<zorvel_talk::client_message::Request>(&*msg);
            r && r->request.method == zorvel_talk::transport::request::Type::Leave)
            return stop(); // Leave closes the connection; it is never sent
        if (!open_ || stopping_)
            return;
        out_.push_back({false, zorvel_talk::wire::encode(*msg)});
        write_next();
    }

    // Stops after the frames already queued are written (bounded by CLOSE_GRACE).
    void stop() {
        if (stopping_ || stopped_)
            return;
        stopping_ = true;
        if (!writing_)
            return stop_now();
        timer_.expires_after(CLOSE_GRACE);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code e) {
            if (!e)
                self->stop_now();
        });
    }

    void stop_now() {
        if (stopped_)
            return;
        stopped_ = true;
        messages_.reset(); // never forwarded: the request side learns at its next send
        mailbox_->close();
        timer_.cancel();
        resolver_.cancel();
        boost::system::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        ioc_.stop();
    }

  private:
    struct Outgoing {
        bool text;
        std::vector<std::uint8_t> bytes;
    };

    void connect(std::vector<tcp::endpoint> endpoints) {
        if (stopped_)
            return;
        auto& stream = beast::get_lowest_layer(ws_);
        stream.expires_at(start_ + CONNECT_TIMEOUT);
        stream.async_connect(endpoints, [self = shared_from_this()](boost::system::error_code e, const tcp::endpoint&) {
            if (e || self->stopped_)
                return self->stop_now();
            self->connected_ = true;
            self->timer_.cancel();
            self->handshake();
        });
    }

    void handshake() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        beast::get_lowest_layer(ws_).expires_at(start_ + HANDSHAKE_TIMEOUT);
        // The upgrade request carries exactly the standard headers, nothing of our own.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
        ws_.read_message_max(0);
        ws_.async_handshake(url_.host_header, url_.target, [self = shared_from_this()](boost::system::error_code e) {
            if (e || self->stopped_)
                return self->stop_now();
            self->on_open();
        });
    }

    void on_open() {
        beast::get_lowest_layer(ws_).expires_never();
        // Bounds the closing handshake, so a peer that never closes TCP cannot hold us.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::seconds(1));
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        open_ = true;
        mailbox_->open(ioc_);
        start_forwarding();
        read_more();
    }

    void start_forwarding();

    void read_more() {
        const std::size_t need = len_ + READ_CHUNK + simdjson::SIMDJSON_PADDING;
        if (buf_.size() < need)
            buf_.resize(std::max(need, buf_.size() * 2));
        const std::size_t room = buf_.size() - len_ - simdjson::SIMDJSON_PADDING;
        ws_.async_read_some(
            asio::buffer(buf_.data() + len_, room),
            [self = shared_from_this()](boost::system::error_code e, std::size_t n) { self->on_read(e, n); });
    }

    void on_read(boost::system::error_code e, std::size_t n) {
        if (stopped_)
            return;
        if (e) {
            if (e != websocket::error::closed && e != asio::error::eof && e != asio::error::operation_aborted)
                zorvel_talk::write_line(std::string("Frame error! ") + e.category().name() + "(" + e.message() + ")");
            return stop_now(); // Beast never reads again after an error
        }
        len_ += n;
        if (ws_.is_message_done()) {
            dispatch(ws_.got_text());
            len_ = 0; // the buffer keeps its capacity
        }
        read_more();
    }

    void dispatch(bool text) {
        if (text) {
            auto msg = zorvel_command_common::packet::decode_server_message(
                parser_, zorvel_talk::json::PaddedText{reinterpret_cast<const char*>(buf_.data()), len_});
            if (msg) // an undecodable text message is dropped silently
                responses_.send(ws_response::Text{std::move(*msg)});
            return;
        }
        auto item = decode_update({buf_.data(), len_});
        if (!item) {
            zorvel_talk::write_line("Could not decode incoming packet in StreamHandler!");
            return;
        }
        responses_.send(std::move(*item));
    }

    void write_next() {
        if (writing_ || out_.empty() || stopped_)
            return;
        writing_ = true;
        ws_.text(out_.front().text);
        ws_.async_write(asio::buffer(out_.front().bytes),
                        [self = shared_from_this()](boost::system::error_code e, std::size_t) {
                            self->writing_ = false;
                            self->out_.pop_front();
                            if (e)
                                return self->stop_now(); // a write failure ends the connection
                            if (self->stopping_ && self->out_.empty())
                                return self->stop_now();
                            self->write_next();
                        });
    }

    asio::io_context& ioc_;
    // A concrete executor (the one io_context) spares every read the copies of a type-erased one.
    websocket::stream<ReadAhead> ws_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    ResponseChannel::Sender responses_;
    std::shared_ptr<Mailbox> mailbox_;
    std::optional<MessageChannel::Receiver> messages_;
    simdjson::dom::parser parser_;
    Url url_;
    Clock::time_point start_;
    std::vector<std::uint8_t> buf_;
    std::size_t len_ = 0;
    std::deque<Outgoing> out_;
    bool writing_ = false, connected_ = false, open_ = false, stopping_ = false, stopped_ = false;
};

// Moves messages from the message channel into the client's mailbox until the
// end marker or the channel's close. Not joined: it may outlive the connection.
void Client::start_forwarding() {
    auto messages = std::make_shared<MessageChannel::Receiver>(std::move(*messages_));
    messages_.reset();
    std::weak_ptr<Client> weak = weak_from_this();
    auto mailbox = mailbox_;
    auto forward = [messages, mailbox, weak] {
        for (;;) {
            auto item = messages->recv();
            if (!item || !*item) {
                mailbox->post([weak] {
                    if (auto c = weak.lock())
                        c->send_binary(std::nullopt);
                });
                return;
            }
            std::visit(
                [&](auto&& m) {
                    using M = std::decay_t<decltype(m)>;
                    if constexpr (std::is_same_v<M, ws_message::Text>)
                        mailbox->post([weak, t = std::move(m.text)]() mutable {
                            if (auto c = weak.lock())
                                c->send_text(std::move(t));
                        });
                    else
                        mailbox->post([weak, msg = std::move(m.msg)]() mutable {
                            if (auto c = weak.lock())
                                c->send_binary(std::move(msg));
                        });
                },
                std::move(**item));
        }
    };
    try {
        std::thread(forward).detach();
    } catch (const std::system_error&) {
        stop_now(); // without a forwarding thread nothing could be sent: end the connection
    }
}

} // namespace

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

zorvel_talk::Result<zorvel_talk::Unit, std::string> run_websocket(const std::string& url,
                                                                  MessageChannel::Receiver messages,
                                                                  ResponseChannel::Sender responses,
                                                                  const std::shared_ptr<StopHandle>& stop) {
    asio::io_context ioc(1);
    auto mailbox = std::make_shared<Mailbox>();
    auto client = std::make_shared<Client>(ioc, std::move(responses), mailbox);
    // Stop requests from outside (interpreter exit) go through the io_context too.
    mailbox->open(ioc);
    stop->on_stop([mailbox, weak = std::weak_ptr<Client>(client)] {
        mailbox->post([weak] {
            if (auto c = weak.lock())
                c->stop_now();
        });
    });
    asio::post(ioc, [client, url, m = std::make_shared<MessageChannel::Receiver>(std::move(messages))]() mutable {
        client->start(url, std::move(*m));
    });
    zorvel_talk::Result<zorvel_talk::Unit, std::string> result = zorvel_talk::Unit{};
    try {
        ioc.run();
    } catch (const std::system_error& e) {
        result = zorvel_talk::err(std::string(e.what()));
    }
    stop->clear();
    mailbox->close();
    client->stop_now();
    client.reset();
    return result;
}

} // namespace zorvel_sdk::native_websocket
