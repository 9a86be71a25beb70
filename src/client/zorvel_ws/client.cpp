// The WebSocket client of one connection: a single-threaded io_context owns the
// socket; outgoing messages arrive through a mailbox that any thread may post
// to; every incoming message is decoded at once and sent on the response channel.
#include "zorvel_ws/client.hpp"
#include "zorvel_talk/diagnostic.hpp"
#include "zorvel_ws/decode_update.hpp"
#include "zorvel_ws/forwarding.hpp"
#include "zorvel_ws/mailbox.hpp"
#include "zorvel_ws/read_ahead.hpp"
#include "zorvel_ws/tls.hpp"
#include "zorvel_ws/url.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

namespace zorvel_ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace vec = zorvel_talk::vec;
// A concrete executor (the one io_context) spares every read the copies of a type-erased one.
using Tcp = beast::basic_stream<tcp, asio::io_context::executor_type>;
// Beneath TLS, which reads a record (16 KB) at a time, the socket is read in large
// chunks without waiting where it holds bytes: one system call for many records.
using Tls = asio::ssl::stream<ReadAhead<Tcp, 256 * 1024, SIZE_MAX>>;

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(1);
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(5);
// How long a closing handshake (with the flush of the frames queued before it) may take
// before the socket is shut: the server may be busy writing and read our Close late.
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(5);
// Once our Close is out, reads pause now and then (see ReadAhead::pace_reads):
// after this much reading, for the first hold, doubling up to the longest.
constexpr auto CLOSE_READ_SPELL = std::chrono::milliseconds(50);
constexpr auto CLOSE_FIRST_HOLD = std::chrono::milliseconds(100);
constexpr auto CLOSE_LONGEST_HOLD = std::chrono::milliseconds(800);
// How long the server may hold TCP open after the Close frames have crossed.
constexpr auto TEARDOWN_WAIT = std::chrono::milliseconds(500);
// At interpreter exit: the Close 1001 and the server's answer, for all connections at once.
constexpr auto EXIT_WAIT = std::chrono::milliseconds(300);
// The least room offered to each read: a frame of up to this much is read at once.
constexpr std::size_t READ_ROOM = 64 * 1024;
// The largest incoming message: a bound, so a server cannot make the read buffer grow without end.
constexpr std::uint64_t MAX_MESSAGE = std::uint64_t{1} << 30;

// The usual name of a close code, for reasons shown to the user.
std::string_view close_code_name(std::uint16_t code) {
    switch (code) {
    case 1000:
        return "normal closure";
    case 1001:
        return "going away";
    case 1002:
        return "protocol error";
    case 1003:
        return "unsupported data";
    case 1007:
        return "invalid payload data";
    case 1008:
        return "policy violation";
    case 1009:
        return "message too big";
    case 1010:
        return "mandatory extension";
    case 1011:
        return "internal error";
    case 1012:
        return "service restart";
    case 1013:
        return "try again later";
    case 1014:
        return "bad gateway";
    default:
        return {};
    }
}

std::string server_close_reason(const websocket::close_reason& cr) {
    std::string out = "server closed the connection: ";
    if (cr.code == websocket::close_code::none)
        return out + "no status code";
    out += std::to_string(cr.code);
    if (auto name = close_code_name(cr.code); !name.empty()) {
        out += ' ';
        out += name;
    }
    if (!cr.reason.empty())
        out += " (" + std::string(cr.reason.data(), cr.reason.size()) + ")";
    return out;
}

// A number of seconds as a person writes it: 10, 0.5, 2.25.
std::string seconds_text(double s) {
    char out[32];
    std::snprintf(out, sizeof out, "%g", s);
    return out;
}

// Failures that the user may meet, in plain words; anything else falls back to the library's text.
std::string transfer_failure(const boost::system::error_code& e) {
    if (e == asio::error::connection_reset)
        return "connection reset by peer";
    if (e == asio::error::eof || e == asio::ssl::error::stream_truncated) // the latter: without TLS's end either
        return "connection closed by the server without a Close frame";
    if (e == asio::error::broken_pipe)
        return "connection broken (the server stopped reading)";
    return e.message();
}

std::string base64(const std::string& text) {
    std::string out(beast::detail::base64::encoded_size(text.size()), '\0');
    out.resize(beast::detail::base64::encode(out.data(), text.data(), text.size()));
    return out;
}

// Over plain TCP (Transport = Tcp) or TLS (Tls); `next` is what the transport is
// made with beside the io_context (a TLS context).
template <class Transport> class Client : public ForwardTarget, public std::enable_shared_from_this<Client<Transport>> {
    static constexpr bool TLS = std::is_same_v<Transport, Tls>;

  public:
    template <class... Next>
    Client(asio::io_context& ioc, const Options& options, ResponseChannel::Sender responses,
           std::shared_ptr<Mailbox> mailbox, Next&... next)
        : ioc_(ioc), options_(options), ws_(ioc, next...), resolver_(ioc), timer_(ioc), teardown_timer_(ioc),
          keepalive_timer_(ioc), responses_(std::move(responses)), mailbox_(std::move(mailbox)) {
        // Items decoded from bytes already read go out together: the response
        // thread is woken once the socket is used again (or every few items),
        // not for each one.
        ws_.next_layer().on_socket_use([this] { responses_.wake(); });
        ws_.next_layer().on_teardown([this] { tearing_down(); });
        if constexpr (TLS) {
            // Each read above TLS goes through the TLS stream, most of them served from
            // records already read: the readers are woken where the socket is read.
            ws_.next_layer().hook_beneath_on_read();
            ws_.next_layer().next_layer().next_layer().on_socket_use([this] { responses_.wake(); });
        }
    }

    // With a `refusal`, the connection ends at once for that reason.
    void start(const std::string& url, MessageChannel::Receiver messages, const std::string& refusal) {
        if (stopped_)
            return; // stopped (interpreter exit) before it began: the receiver goes with the closure
        messages_.emplace(std::move(messages));
        // Forwarding starts at once: what comes before the connection is open waits in
        // out_, and the end marker ends even a connection that is still being made.
        start_forwarding();
        if (stopped_)
            return;
        if (!refusal.empty())
            return fail(refusal);
        auto parsed = parse_url(url);
        if (!parsed)
            return fail(std::move(parsed.error())); // unknown scheme, or no URL at all: as unreachable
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
        timer_.async_wait([self = this->shared_from_this()](boost::system::error_code e) {
            if (!e && !self->connected_)
                self->fail(self->connect_timed_out());
        });
        resolver_.async_resolve(
            url_.host, url_.port,
            [self = this->shared_from_this()](boost::system::error_code e, tcp::resolver::results_type r) {
                if (self->stopped_)
                    return;
                if (e == asio::error::host_not_found || e == asio::error::host_not_found_try_again ||
                    e == asio::error::no_data)
                    return self->fail("unknown host " + self->url_.host);
                if (e)
                    return self->fail("cannot resolve " + self->url_.host + ": " + e.message());
                self->connect(std::vector<tcp::endpoint>(r.begin(), r.end()));
            });
    }

    // From the mailbox.
    void forwarded(std::optional<WsMessage> message) override {
        if (!message)
            return send_binary(std::nullopt);
        if (auto* text = std::get_if<ws_message::Text>(&*message))
            return send_text(std::move(text->text));
        send_binary(std::move(std::get<ws_message::Binary>(*message).msg));
    }

    void send_text(std::string text) {
        if (stopping_)
            return;
        out_.push_back({true, std::vector<std::uint8_t>(text.begin(), text.end())});
        write_next();
    }

    void send_binary(std::optional<zorvel_talk::ClientMessage> msg) {
        if (!msg)
            return stop(CLOSED_BY_CLIENT);
        if (auto* r = std::get_if<zorvel_talk::client_message::Request>(&*msg);
            r && r->request.method == zorvel_talk::transport::request::Type::Leave)
            return stop(CLOSED_BY_CLIENT); // Leave closes the connection; it is never sent
        if (stopping_)
            return;
        out_.push_back({false, zorvel_talk::wire::encode(*msg)});
        write_next();
    }

    // Writes the frames already queued, then closes with a Close frame of `code` (with
    // `text`) and reads, discarding nothing, until the server's Close; the whole is
    // bounded by `bound`.
    void stop(std::string why, websocket::close_code code = websocket::close_code::normal, std::string text = {},
              Clock::duration bound = CLOSE_TIMEOUT) {
        ended(std::move(why));
        if (stopping_ || stopped_)
            return;
        stopping_ = true;
        keepalive_timer_.cancel();
        close_reason_ = websocket::close_reason(code, text);
        arm_stop(bound);
        // Not yet open: once it is, what was queued goes out and then the Close.
        if (open_ && !writing_)
            close();
    }

    // At interpreter exit: a Close 1001 and a short wait for the answer.
    void going_away(std::string why) {
        if (stopping_)
            return arm_stop(EXIT_WAIT); // already closing: only the wait is shortened
        stop(std::move(why), websocket::close_code::going_away, "going away", EXIT_WAIT);
    }

    // Ends at once, without a closing handshake.
    void fail(std::string why) override {
        ended(std::move(why));
        stop_now();
    }

    const std::string& reason() const { return reason_; }

    void stop_now() {
        if (stopped_)
            return;
        stopped_ = true;
        messages_.reset(); // never forwarded: the request side learns at its next send
        mailbox_->close();
        timer_.cancel();
        teardown_timer_.cancel();
        keepalive_timer_.cancel();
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

    static constexpr const char* CLOSED_BY_CLIENT = "closed by the client";

    // The first cause of the ending is the one reported.
    void ended(std::string why) {
        if (reason_.empty())
            reason_ = std::move(why);
    }

    std::string server_name() const {
        const bool v6 = url_.host.find(':') != std::string::npos;
        return (v6 ? "[" + url_.host + "]" : url_.host) + ":" + url_.port;
    }

    std::string connect_timed_out() const {
        return "connection to " + server_name() + " timed out after " + std::to_string(CONNECT_TIMEOUT.count()) + " s";
    }

    // Shuts the socket at `after` from now, unless a sooner end was already set.
    void arm_stop(Clock::duration after) {
        const auto at = Clock::now() + after;
        if (stop_at_ && *stop_at_ <= at)
            return;
        stop_at_ = at;
        timer_.expires_at(at);
        timer_.async_wait([self = this->shared_from_this(), after](boost::system::error_code e) {
            if (e)
                return;
            // Our Close went out, and the server's never came back.
            if (self->stopping_ && self->open_ && !self->closes_crossed_)
                self->reason_ += " (the closing handshake timed out: no answer to the client's Close within " +
                                 seconds_text(std::chrono::duration<double>(after).count()) + " s)";
            self->stop_now();
        });
    }

    void close() {
        ws_.next_layer().pace_reads(CLOSE_READ_SPELL, CLOSE_FIRST_HOLD, CLOSE_LONGEST_HOLD);
        ws_.async_close(close_reason_,
                        [self = this->shared_from_this()](boost::system::error_code) { self->stop_now(); });
    }

    // The Close frames have crossed (or the connection failed) and the WebSocket
    // layer waits for the server to close TCP: that wait is bounded, whoever began.
    // The receiving side is shut, so that the layer sees the end it waits for and
    // completes with the connection's own reason; the socket goes a little later.
    void tearing_down() {
        closes_crossed_ = true;
        teardown_timer_.expires_after(TEARDOWN_WAIT);
        teardown_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code e) {
            if (e || self->stopped_)
                return;
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_receive, ignored);
            self->arm_stop(TEARDOWN_WAIT);
        });
    }

    void connect(std::vector<tcp::endpoint> endpoints) {
        if (stopped_)
            return;
        auto& stream = beast::get_lowest_layer(ws_);
        stream.expires_at(start_ + CONNECT_TIMEOUT);
        stream.async_connect(endpoints,
                             [self = this->shared_from_this()](boost::system::error_code e, const tcp::endpoint&) {
                                 if (self->stopped_)
                                     return;
                                 if (e == asio::error::connection_refused)
                                     return self->fail("connection refused by " + self->server_name());
                                 if (e == beast::error::timeout)
                                     return self->fail(self->connect_timed_out());
                                 if (e)
                                     return self->fail("cannot connect to " + self->server_name() + ": " + e.message());
                                 self->connected_ = true;
                                 self->timer_.cancel();
                                 self->handshake();
                             });
    }

    void handshake() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        beast::get_lowest_layer(ws_).expires_at(start_ + HANDSHAKE_TIMEOUT);
        if constexpr (TLS) {
            auto& tls = ws_.next_layer().next_layer();
            if (auto why = expect_server(tls.native_handle(), url_.host, options_.tls.verify); !why.empty())
                return fail(std::move(why));
            tls.async_handshake(asio::ssl::stream_base::client,
                                [self = this->shared_from_this()](boost::system::error_code e) {
                                    if (self->stopped_)
                                        return;
                                    if (!e)
                                        return self->upgrade();
                                    auto why = tls_failure(e, self->ws_.next_layer().next_layer().native_handle());
                                    self->fail(why.empty() ? self->handshake_failure(e) : std::move(why));
                                });
        } else {
            upgrade();
        }
    }

    void upgrade() {
        // The upgrade request carries the standard headers and those asked for, nothing of our own.
        ws_.set_option(websocket::stream_base::decorator(
            [credentials = url_.credentials, headers = options_.headers](websocket::request_type& req) {
                req.erase(beast::http::field::user_agent);
                if (!credentials.empty())
                    req.set(beast::http::field::authorization, "Basic " + base64(credentials));
                for (const auto& [name, value] : headers)
                    req.set(name, value);
            }));
        ws_.read_message_max(0); // the bound is ours (MAX_MESSAGE), so that its reason can name the size
        // One frame per message, whatever its size: peers may read a frame as a message.
        ws_.auto_fragment(false);
        ws_.async_handshake(upgrade_, url_.host_header, url_.target,
                            [self = this->shared_from_this()](boost::system::error_code e) {
                                if (self->stopped_)
                                    return;
                                if (e)
                                    return self->fail(self->handshake_failure(e));
                                if (auto why = self->unoffered_choice(); !why.empty())
                                    return self->fail(std::move(why));
                                self->on_open();
                            });
    }

    // The client offers no extension and no subprotocol: an answer that picks one
    // would have the client read frames it cannot understand.
    std::string unoffered_choice() const {
        for (const auto& [field, what] : {std::pair{beast::http::field::sec_websocket_extensions, "an extension"},
                                          std::pair{beast::http::field::sec_websocket_protocol, "a subprotocol"}}) {
            if (auto it = upgrade_.find(field); it != upgrade_.end())
                return std::string("handshake failed: the server chose ") + what + " the client did not offer (" +
                       std::string(it->value()) + ")";
        }
        return {};
    }

    std::string handshake_failure(const boost::system::error_code& e) {
        if (e == beast::error::timeout)
            return "handshake timed out after " + std::to_string(HANDSHAKE_TIMEOUT.count()) + " s";
        if constexpr (TLS) {
            // A TLS 1.3 server checks the client's certificate after the client's part of the
            // handshake is over: its refusal comes while the upgrade is under way.
            SSL* ssl = ws_.next_layer().next_layer().native_handle();
            if (e != websocket::error::upgrade_declined) {
                if (auto why = tls_failure(e, ssl); !why.empty())
                    return why;
            } else if (certificate_asked_for(ssl)) {
                return refused() + " (" + PASS_CERTIFICATE + ")";
            }
        }
        // A server that speaks TLS at a ws:// URL answers in HTTP (nginx, Go: "... HTTPS port",
        // "... HTTPS server"), or not at all.
        if (e == websocket::error::upgrade_declined) {
            const auto status = upgrade_.result();
            if (status == beast::http::status::unauthorized ||
                status == beast::http::status::proxy_authentication_required)
                return refused() + " (the server asks for credentials" +
                       (url_.credentials.empty() && !sent_credentials() ? ")" : ": those sent were refused)");
            if (!TLS && status == beast::http::status::bad_request &&
                upgrade_.body().find("HTTPS") != std::string::npos)
                return refused() + " (the server speaks TLS: use wss://)";
            return refused();
        }
        if (e == beast::http::error::end_of_stream || e == asio::error::eof || e == asio::ssl::error::stream_truncated)
            return std::string("handshake failed: the server closed the connection") +
                   (!TLS && !ws_.next_layer().bytes_seen() ? " without an answer (if it speaks TLS, use wss://)" : "");
        return "handshake failed: " + transfer_failure(e);
    }

    std::string refused() const {
        return "handshake refused: HTTP " + std::to_string(upgrade_.result_int()) + " " +
               std::string(upgrade_.reason());
    }

    bool sent_credentials() const {
        for (const auto& [name, value] : options_.headers) {
            if (beast::iequals(name, "authorization") || beast::iequals(name, "proxy-authorization"))
                return true;
        }
        return false;
    }

    void on_open() {
        beast::get_lowest_layer(ws_).expires_never();
        // The closing handshake is bounded by arm_stop and tearing_down.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = websocket::stream_base::none();
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        open_ = true;
        if (options_.on_open)
            options_.on_open();
        write_next();
        if (stopping_ && !writing_)
            close();
        if (options_.keepalive > 0) {
            ws_.control_callback([this](websocket::frame_type, beast::string_view) { received(); });
            received();
            keep_alive();
        }
        read_more();
    }

    // Anything at all came from the server: data, or a Ping, Pong or Close.
    void received() {
        last_received_ = Clock::now();
        pinged_ = false;
    }

    // Pings a server silent for half the keepalive, and gives up on one silent for all of it.
    void keep_alive() {
        const auto whole =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.keepalive));
        keepalive_timer_.expires_at(last_received_ + (pinged_ || ping_in_flight_ ? whole : whole / 2));
        keepalive_timer_.async_wait([self = this->shared_from_this(), whole](boost::system::error_code e) {
            if (e || self->stopping_ || self->stopped_)
                return;
            const auto silent = Clock::now() - self->last_received_;
            if (silent >= whole)
                return self->fail("no answer from the server for " + seconds_text(self->options_.keepalive) + " s");
            if (silent >= whole / 2 && !self->pinged_ && !self->ping_in_flight_) {
                self->pinged_ = true;
                self->ping_in_flight_ = true;
                // A failed write shows on the read side as well; nothing to do here.
                self->ws_.async_ping({}, [self](boost::system::error_code) { self->ping_in_flight_ = false; });
            }
            self->keep_alive();
        });
    }

    void start_forwarding() {
        auto messages = std::move(*messages_);
        messages_.reset();
        try {
            zorvel_ws::start_forwarding(std::move(messages), mailbox_, this->weak_from_this());
        } catch (const std::system_error& e) {
            // Without a forwarding thread nothing could be sent: end the connection.
            fail(std::string("failed to start the forwarding thread: ") + e.what());
        }
    }

    void read_more() {
        const std::size_t need = offset_ + len_ + READ_ROOM + simdjson::SIMDJSON_PADDING;
        if (block_.size() < need) {
            // A whole size class: the block can stay as large as the arena a store would take.
            vec::Buffer bigger(vec::pooled_capacity(std::max(need, block_.size() * 2)));
            if (offset_ + len_ > 0)
                std::memcpy(bigger.data(), block_.data(), offset_ + len_);
            block_ = std::move(bigger);
        }
        const std::size_t room = block_.size() - offset_ - len_ - simdjson::SIMDJSON_PADDING;
        ws_.async_read_some(
            asio::buffer(block_.data() + offset_ + len_, room),
            [self = this->shared_from_this()](boost::system::error_code e, std::size_t n) { self->on_read(e, n); });
    }

    void on_read(boost::system::error_code e, std::size_t n) {
        if (stopped_)
            return;
        if (e)
            return fail(read_failure(e)); // Beast never reads again after an error
        if (options_.keepalive > 0)
            received();
        len_ += n;
        // Once closing, Beast may drain the rest of a frame it has already accounted for,
        // where its size hint is undefined (a debug build asserts); what arrives then is bounded
        // by the close timeout.
        if (!stopping_ && !ws_.is_message_done()) {
            // What the message will hold at least: what came plus the rest of the frame being read.
            const std::uint64_t announced = len_ + ws_.read_size_hint(1);
            if (announced >> 63)
                return stop("protocol error: a frame length with its most significant bit set",
                            websocket::close_code::protocol_error, "protocol error");
            if (announced > MAX_MESSAGE)
                return stop("message of " + std::to_string(announced) + " bytes exceeds the limit of " +
                                std::to_string(MAX_MESSAGE),
                            websocket::close_code::too_big, "message too big");
        }
        if (ws_.is_message_done()) {
            dispatch(ws_.got_text());
            len_ = 0;
        }
        read_more();
    }

    std::string read_failure(const boost::system::error_code& e) {
        if (e == websocket::error::closed)
            return server_close_reason(ws_.reason());
        if (e == asio::error::operation_aborted)
            return "the connection was cancelled";
        // Once we are closing, a peer that drops the socket instead of answering our Close only ends it sooner.
        if (e != asio::error::eof && e != asio::ssl::error::stream_truncated && !stopping_)
            zorvel_talk::write_line(std::string("Frame error! ") + e.category().name() + "(" + e.message() + ")");
        if (e == websocket::condition::protocol_violation)
            return "protocol error: " + e.message();
        return transfer_failure(e);
    }

    void dispatch(bool text) {
        const auto* message = reinterpret_cast<const std::uint8_t*>(block_.data()) + offset_;
        if (text) {
            if (!simdjson::validate_utf8(reinterpret_cast<const char*>(message), len_))
                return stop("invalid UTF-8 in a text message from the server", websocket::close_code::bad_payload,
                            "invalid UTF-8");
            auto msg = zorvel_command_common::packet::decode_server_message(
                parser_, zorvel_talk::json::PaddedText{reinterpret_cast<const char*>(message), len_});
            if (msg) // an undecodable text message is dropped silently
                responses_.send_deferred(ws_response::Text{std::move(*msg)}, WAKE_EVERY);
            return;
        }
        const std::size_t size = block_.size();
        std::size_t values_at = 0;
        auto item = decode_update({message, len_}, &block_, values_at, last_urn_);
        if (values_at) {
            // The next message starts where the values of one like this would be
            // 8-byte aligned: a stream of one module's updates keeps them in place.
            offset_ = (ALIGN - values_at % ALIGN) % ALIGN;
        }
        if (!item) {
            zorvel_talk::write_line("Could not decode incoming packet in StreamHandler!");
            return; // nothing decoded, so the block was not taken
        }
        if (auto* data = std::get_if<ws_response::Data>(&*item))
            data->arrival = ws_.next_layer().last_read();
        responses_.send_deferred(std::move(*item), WAKE_EVERY);
        if (!block_.data())
            block_ = vec::Buffer(size); // the store took the block (and went out first): the next is as large
    }

    void write_next() {
        if (!open_ || writing_ || out_.empty() || stopped_)
            return;
        writing_ = true;
        ws_.text(out_.front().text);
        ws_.async_write(asio::buffer(out_.front().bytes),
                        [self = this->shared_from_this()](boost::system::error_code e, std::size_t) {
                            self->writing_ = false;
                            self->out_.pop_front();
                            if (e && !self->stopped_)
                                return self->fail("write failed: " + transfer_failure(e));
                            if (self->stopping_ && self->out_.empty() && !self->stopped_)
                                return self->close();
                            self->write_next();
                        });
    }

    asio::io_context& ioc_;
    Options options_;
    websocket::stream<ReadAhead<Transport>> ws_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    asio::steady_timer teardown_timer_;
    std::optional<Clock::time_point> stop_at_;
    asio::steady_timer keepalive_timer_;
    Clock::time_point last_received_;
    bool pinged_ = false, ping_in_flight_ = false;
    ResponseChannel::Sender responses_;
    std::shared_ptr<Mailbox> mailbox_;
    std::optional<MessageChannel::Receiver> messages_;
    simdjson::dom::parser parser_;
    Url url_;
    Clock::time_point start_;
    // The message being read, from offset_ (see dispatch) on; len_ bytes so far.
    vec::Buffer block_;
    std::size_t offset_ = 0, len_ = 0;
    std::shared_ptr<const zorvel_talk::ModuleUrn> last_urn_;
    static constexpr std::size_t ALIGN = 8;
    std::deque<Outgoing> out_;
    websocket::response_type upgrade_;
    websocket::close_reason close_reason_{websocket::close_code::normal};
    std::string reason_;
    bool writing_ = false, connected_ = false, open_ = false, stopping_ = false, stopped_ = false;
    bool closes_crossed_ = false;
};

} // namespace

void StopHandle::stop(std::string reason) {
    std::function<void(const std::string&)> action;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        reason_ = reason;
        action = action_;
    }
    if (action)
        action(reason);
}

void StopHandle::on_stop(std::function<void(const std::string&)> action) {
    bool run;
    std::string reason;
    {
        std::lock_guard lock(mutex_);
        action_ = action;
        run = stopped_;
        reason = reason_;
    }
    if (run && action)
        action(reason);
}

void StopHandle::clear() {
    std::lock_guard lock(mutex_);
    action_ = nullptr;
}

namespace {

template <class Transport, class... Next>
std::string run_client(const std::string& url, const Options& options, MessageChannel::Receiver messages,
                       ResponseChannel::Sender responses, const std::shared_ptr<StopHandle>& stop,
                       const std::string& refusal, Next&... next) {
    asio::io_context ioc(1);
    std::shared_ptr<Client<Transport>> client;
    std::string reason;
    try {
        auto mailbox = std::make_shared<Mailbox>();
        client = std::make_shared<Client<Transport>>(ioc, options, std::move(responses), mailbox, next...);
        // Stop requests from outside (interpreter exit) go through the io_context too.
        mailbox->open(ioc);
        stop->on_stop([mailbox, weak = std::weak_ptr<Client<Transport>>(client)](const std::string& why) {
            mailbox->post([weak, why] {
                if (auto c = weak.lock())
                    c->going_away(why);
            });
        });
        asio::post(
            ioc, [client, url, refusal, m = std::make_shared<MessageChannel::Receiver>(std::move(messages))]() mutable {
                client->start(url, std::move(*m), refusal);
            });
        ioc.run();
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    } catch (const std::exception& e) {
        // An I/O failure of the run time itself, or any other failure: an ending like the others.
        reason = e.what();
    }
    stop->clear();
    if (client) {
        client->fail(reason);
        reason = client->reason();
        client->stop_now();
        client.reset();
    }
    return reason.empty() ? "the connection ended" : reason;
}

} // namespace

std::string run_websocket(const std::string& url, const Options& options, MessageChannel::Receiver messages,
                          ResponseChannel::Sender responses, const std::shared_ptr<StopHandle>& stop) {
    const auto parsed = parse_url(url);
    if (!parsed || !parsed->tls)
        return run_client<Tcp>(url, options, std::move(messages), std::move(responses), stop, {});
    std::optional<zorvel_talk::Result<asio::ssl::context, std::string>> context;
    try {
        context.emplace(tls_context(options.tls));
    } catch (const std::exception& e) {
        context.emplace(zorvel_talk::err(std::string("TLS: ") + e.what()));
    }
    if (!*context) // ends like an unusable URL: through a client, so that the request side learns of the end
        return run_client<Tcp>(url, options, std::move(messages), std::move(responses), stop, context->error());
    return run_client<Tls>(url, options, std::move(messages), std::move(responses), stop, {}, **context);
}

} // namespace zorvel_ws
