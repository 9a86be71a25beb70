#pragma once
// Beneath the WebSocket layer: reads the socket in chunks. Beast reads each frame
// header into a 1.5 KB buffer and each payload frame by frame, which costs a
// system call (and a TCP window update) per small frame; served from here, a
// stream of small frames costs one per chunk. A read of at least DIRECT bytes
// while nothing is buffered goes straight into the caller's buffer, so large
// payloads are still copied once. Before each use of the socket (where the
// thread may come to wait) it calls the owner's hook, which wakes whoever waits
// for what was decoded from the chunk so far. It notes when the socket last gave
// bytes: the arrival time of what they complete.
#include <algorithm>
#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvel_ws {

// How the read-ahead reads what its next layer holds without waiting. A layer
// with a socket reads it in non-blocking mode; any other layer (an in-memory
// test stream) says it would wait, and every read then goes through the
// layer's own asynchronous read.
template <class Next> struct ReadNow {
    template <class Buffers> static std::size_t read(Next& next, const Buffers& buffers, boost::system::error_code& e) {
        if constexpr (requires { next.socket(); }) {
            auto& socket = next.socket();
            if (!socket.non_blocking())
                socket.non_blocking(true, e);
            if (e)
                return 0;
            return socket.read_some(buffers, e);
        } else {
            (void)next;
            (void)buffers;
            e = boost::asio::error::would_block;
            return 0;
        }
    }
};

// The layer at the bottom of `N`, as a TLS stream over a ReadAhead asks for it.
template <class N, class = void> struct LowestOf { using type = N; };
template <class N> struct LowestOf<N, std::void_t<typename N::lowest_layer_type>> {
    using type = typename N::lowest_layer_type;
};

// Reads of at least `Direct` bytes skip the chunk of `Chunk` bytes.
template <class Next, std::size_t Chunk = 32 * 1024, std::size_t Direct = 16 * 1024> class ReadAhead {
  public:
    using next_layer_type = Next;
    using lowest_layer_type = typename LowestOf<Next>::type;
    using executor_type = typename Next::executor_type;
    static constexpr std::size_t CHUNK = Chunk;
    static constexpr std::size_t DIRECT = Direct;
    static constexpr std::size_t TAIL = 2048;
    static constexpr int MAX_INLINE = 8;
    using Clock = std::chrono::steady_clock;

    template <class... Args>
    explicit ReadAhead(Args&&... args) : next_(std::forward<Args>(args)...), buf_(CHUNK), hold_timer_(get_executor()) {}
    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept {
        if constexpr (requires { next_.lowest_layer(); })
            return next_.lowest_layer();
        else
            return next_;
    }

    template <class Buffers, class Token> auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) { read_some(std::move(handler), b); }, token, buffers);
    }
    template <class Buffers, class Token> auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                before_socket();
                if (auto frame = close_with_reason(b)) {
                    // The whole frame goes out; the caller learns of the bytes it gave.
                    const std::size_t given = boost::asio::buffer_size(b);
                    auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(*frame));
                    boost::asio::async_write(
                        next_, boost::asio::buffer(*owned),
                        [owned, given, handler = std::move(handler)](boost::system::error_code e, std::size_t) mutable {
                            std::move(handler)(e, e ? 0 : given);
                        });
                    return;
                }
                next_.async_write_some(b, std::move(handler));
            },
            token, buffers);
    }

    // When it fails a connection, the WebSocket layer sends a Close frame with a
    // code and no reason; this one gets the code's usual name as its reason, so
    // that the server's log says why. The frame is masked with its own key.
    template <class Buffers> static std::optional<std::vector<std::uint8_t>> close_with_reason(const Buffers& b) {
        std::array<std::uint8_t, 8> f{};
        if (boost::asio::buffer_size(b) != f.size())
            return std::nullopt;
        boost::asio::buffer_copy(boost::asio::buffer(f), b);
        if (f[0] != 0x88 || f[1] != 0x82) // FIN and Close; masked, two bytes: the code alone
            return std::nullopt;
        const unsigned code = unsigned(f[6] ^ f[2]) << 8 | unsigned(f[7] ^ f[3]);
        const std::string_view reason = code == 1002   ? "protocol error"
                                        : code == 1007 ? "invalid payload data"
                                        : code == 1009 ? "message too big"
                                                       : "";
        if (reason.empty())
            return std::nullopt;
        std::vector<std::uint8_t> out = {
            0x88, static_cast<std::uint8_t>(0x80 | (2 + reason.size())), f[2], f[3], f[4], f[5], f[6], f[7]};
        for (std::size_t i = 0; i < reason.size(); ++i)
            out.push_back(static_cast<std::uint8_t>(reason[i]) ^ f[2 + (2 + i) % 4]);
        return out;
    }

    // Once our Close is out: the socket is read for `spell`, then left unread for
    // `hold`, then read again, the holds doubling up to `longest`. A server whose
    // send loop yields only when its socket is full never reads our Close while we
    // read as fast as it writes (on loopback we do); a hold fills its socket. A
    // server that answers at once is read without a pause.
    void pace_reads(Clock::duration spell, Clock::duration hold, Clock::duration longest) {
        spell_ = spell;
        hold_ = hold;
        longest_hold_ = longest;
        spell_end_ = Clock::now() + spell;
    }

    void on_socket_use(std::function<void()> hook) { hook_ = std::move(hook); }
    // The layer beneath reads ahead itself (a TLS stream over a ReadAhead) and calls
    // the hook only when it comes to wait: a read here, which may well be served
    // from what it holds, no longer calls it. Writes and holds still do.
    void hook_beneath_on_read() { hook_on_read_ = false; }
    // Called when the closing handshake's end begins on the next layer: the owner bounds it.
    void on_teardown(std::function<void()> hook) { teardown_hook_ = std::move(hook); }
    void before_teardown() {
        before_socket();
        if (teardown_hook_)
            teardown_hook_();
    }
    void before_socket() {
        if (hook_)
            hook_();
    }
    // When the latest bytes came off the socket (system clock, as time.time()).
    std::chrono::system_clock::time_point last_read() const noexcept { return read_at_; }
    // Whether any byte came from the next layer.
    bool bytes_seen() const noexcept { return bytes_seen_; }

  private:
    template <class Handler, class Buffers> void read_some(Handler handler, const Buffers& buffers) {
        namespace asio = boost::asio;
        if (asio::buffer_size(buffers) == 0) // as a socket does (a TLS stream asks so, not to complete inline)
            return complete(std::move(handler), {}, 0);
        if (begin_ < end_)
            return complete(std::move(handler), {}, serve(buffers));
        if (asio::buffer_size(buffers) >= DIRECT || after_direct_) {
            // Right after a large payload, most likely the header of another
            // one comes: a chunk would copy the start of its payload twice.
            const std::size_t wanted = asio::buffer_size(buffers);
            after_direct_ = wanted >= DIRECT;
            // Whatever follows (the next frame's header, most likely) lands in
            // the chunk, sparing the header its own system call.
            read_next(boost::beast::buffers_cat(buffers, asio::buffer(buf_.data(), TAIL)), std::move(handler),
                      [this, wanted](std::size_t n) {
                          if (n > wanted) {
                              begin_ = 0;
                              end_ = n - wanted;
                              n = wanted;
                          }
                          return n;
                      });
        } else {
            read_next(asio::buffer(buf_), std::move(handler), [this, buffers](std::size_t n) {
                begin_ = 0;
                end_ = n;
                return serve(buffers);
            });
        }
    }

    // Reads the next layer, after a hold if reads are paced and the spell is over.
    // `took` turns the bytes read into the bytes served.
    template <class Bufs, class Handler, class Took> void read_next(const Bufs& bufs, Handler handler, Took took) {
        if (spell_end_ && Clock::now() >= *spell_end_) {
            before_socket();
            hold_timer_.expires_after(hold_);
            hold_ = std::min(hold_ * 2, longest_hold_);
            hold_timer_.async_wait(
                [this, bufs, handler = std::move(handler), took](boost::system::error_code e) mutable {
                    if (e) // the stream is going: `this` may be gone
                        return std::move(handler)(e, std::size_t{0});
                    spell_end_ = Clock::now() + spell_;
                    read_now(bufs, std::move(handler), took);
                });
            return;
        }
        read_now(bufs, std::move(handler), took);
    }

    // Reads what the next layer holds at once; only when it holds nothing does
    // the read wait, and only then are the readers woken to what was deferred
    // (the socket's user hook): a steady stream wakes them every few items,
    // not at every read.
    template <class Bufs, class Handler, class Took> void read_now(const Bufs& bufs, Handler handler, Took took) {
        boost::system::error_code e;
        const std::size_t n = ReadNow<Next>::read(next_, bufs, e);
        if (e != boost::asio::error::would_block && e != boost::asio::error::try_again) {
            read_at_ = std::chrono::system_clock::now();
            bytes_seen_ |= n > 0;
            return complete(std::move(handler), e, took(n));
        }
        if (hook_on_read_)
            before_socket();
        next_.async_read_some(
            bufs, [this, handler = std::move(handler), took](boost::system::error_code e, std::size_t n) mutable {
                read_at_ = std::chrono::system_clock::now();
                bytes_seen_ |= n > 0;
                std::move(handler)(e, took(n));
            });
    }

    // Completes a read that did not wait. Completing at once spares a trip
    // through the scheduler, and the poll of the socket that each trip costs.
    // The callers (Beast's read operations and the client's read loop) do
    // nothing after starting a read, so this is safe; the depth bound keeps a
    // run of such reads from growing the stack without end. The count is the
    // thread's: the handler may end this stream's owner.
    template <class Handler> void complete(Handler handler, boost::system::error_code e, std::size_t n) {
        if (inline_depth() < MAX_INLINE) {
            ++inline_depth();
            std::move(handler)(e, n);
            --inline_depth();
            return;
        }
        auto ex = boost::asio::get_associated_executor(handler, get_executor());
        boost::asio::post(ex, boost::beast::bind_front_handler(std::move(handler), e, n));
    }
    static int& inline_depth() {
        static thread_local int depth = 0;
        return depth;
    }
    template <class Buffers> std::size_t serve(const Buffers& buffers) {
        const std::size_t n =
            boost::asio::buffer_copy(buffers, boost::asio::buffer(buf_.data() + begin_, end_ - begin_));
        begin_ += n;
        return n;
    }

    next_layer_type next_;
    std::vector<std::uint8_t> buf_;
    boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, executor_type> hold_timer_;
    std::optional<Clock::time_point> spell_end_;
    Clock::duration spell_{}, hold_{}, longest_hold_{};
    std::size_t begin_ = 0, end_ = 0;
    bool after_direct_ = false;
    bool hook_on_read_ = true;
    bool bytes_seen_ = false;
    std::chrono::system_clock::time_point read_at_{};
    std::function<void()> hook_, teardown_hook_;
};

// The closing handshake's end runs on the next layer itself; what is read ahead is dropped then.
template <class Next, std::size_t Chunk, std::size_t Direct, class Handler>
void async_teardown(boost::beast::role_type role, ReadAhead<Next, Chunk, Direct>& s, Handler&& handler) {
    s.before_teardown();
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

} // namespace zorvel_ws
