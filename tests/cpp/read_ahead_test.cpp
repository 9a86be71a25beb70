// The read-ahead layer in memory: a test stream stands for the socket, and a
// fail count makes each of its operations fail in turn.
#include "zorvel_ws/read_ahead.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <gtest/gtest.h>
#include <numeric>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Stream = zorvel_ws::ReadAhead<beast::test::stream>;
using Reads = std::vector<std::size_t>;

std::vector<std::uint8_t> numbered(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return out;
}

// Reads the stream with reads of the given sizes in turn (the last one repeated)
// until `want` bytes came or a read failed, each read started from the previous
// one's completion as the WebSocket layer does. What was read, and the error.
struct Outcome {
    std::vector<std::uint8_t> bytes;
    boost::system::error_code error;
    std::size_t hooks = 0;
};

Outcome read_all(asio::io_context& ioc, Stream& s, const Reads& sizes, std::size_t want) {
    Outcome out;
    s.on_socket_use([&out] { ++out.hooks; });
    std::vector<std::uint8_t> buf;
    std::size_t turn = 0;
    std::function<void()> next = [&] {
        if (out.bytes.size() >= want)
            return;
        buf.assign(sizes[std::min(turn++, sizes.size() - 1)], 0);
        s.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t n) {
            out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (e) {
                out.error = e;
                return;
            }
            next();
        });
    };
    next();
    ioc.run_for(std::chrono::seconds(10));
    return out;
}

struct Case {
    std::string name;
    std::size_t total;    // bytes the peer writes
    std::size_t peer_max; // the most one read of the test stream delivers (0: no limit)
    Reads reads;          // sizes the reader asks for, in turn
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ReadAheadCases : public ::testing::TestWithParam<Case> {};

// The peer writes `sent`; a read beneath delivers at most the case's limit.
void feed(Stream& s, beast::test::stream& peer, const Case& c, const std::vector<std::uint8_t>& sent) {
    s.next_layer().connect(peer);
    if (c.peer_max)
        s.next_layer().read_size(c.peer_max);
    peer.write_some(asio::buffer(sent));
}

// Whatever the sizes asked for and delivered, every byte arrives once and in
// order; also with reads paced as while closing (a hold before every read of
// the layer beneath).
TEST_P(ReadAheadCases, DeliversEveryByteInOrder) {
    const auto& c = GetParam();
    const auto sent = numbered(c.total);
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "not paced");
        asio::io_context ioc;
        Stream s(ioc);
        beast::test::stream peer(ioc);
        feed(s, peer, c, sent);
        if (paced)
            s.pace_reads({}, std::chrono::microseconds(1), std::chrono::microseconds(1));
        const auto got = read_all(ioc, s, c.reads, sent.size());
        EXPECT_FALSE(got.error) << got.error.message();
        EXPECT_TRUE(got.bytes == sent);
        EXPECT_GE(got.hooks, 1u); // the readers are woken before the layer beneath is read
    }
}

// Each operation of the layer beneath fails in turn: the failure reaches the
// reader, and what was read before it is a prefix of what was sent.
TEST_P(ReadAheadCases, AFailureBeneathEndsTheReadsCleanly) {
    const auto& c = GetParam();
    const auto sent = numbered(c.total);
    for (std::size_t n = 0; n < 1000; ++n) {
        SCOPED_TRACE(::testing::Message() << "failing operation " << n);
        asio::io_context ioc;
        beast::test::fail_count fc(n);
        Stream s(ioc, fc);
        beast::test::stream peer(ioc);
        feed(s, peer, c, sent);
        const auto got = read_all(ioc, s, c.reads, sent.size());
        ASSERT_LE(got.bytes.size(), sent.size());
        ASSERT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), sent.begin()));
        if (!got.error) {
            EXPECT_TRUE(got.bytes == sent);
            return; // n passed the number of operations the whole read takes
        }
        ASSERT_EQ(got.error, beast::test::error::test_failure);
    }
    FAIL() << "the reads never ran to their end";
}

// The peer closes: what came before its end is all delivered, then the end.
TEST_P(ReadAheadCases, ThePeersEndComesAfterItsBytes) {
    const auto& c = GetParam();
    const auto sent = numbered(c.total);
    asio::io_context ioc;
    Stream s(ioc);
    beast::test::stream peer(ioc);
    feed(s, peer, c, sent);
    peer.close();
    const auto got = read_all(ioc, s, c.reads, sent.size() + 1);
    EXPECT_EQ(got.error, asio::error::eof);
    EXPECT_TRUE(got.bytes == sent);
}

constexpr std::size_t DIRECT = Stream::DIRECT, CHUNK = Stream::CHUNK;

INSTANTIATE_TEST_SUITE_P(Table, ReadAheadCases,
                         ::testing::Values(
                             // Small reads, as for frame headers: served from one chunk read ahead.
                             Case{"SmallReadsFromChunks", 3 * CHUNK + 123, 0, {2, 8, 100, 1}},
                             // The layer beneath delivers a few bytes at a time.
                             Case{"SmallReadsTricklingPeer", 5000, 7, {2, 8, 100}},
                             // Reads of at least DIRECT go straight into the reader's buffer, and what
                             // follows them lands in the chunk.
                             Case{"LargeReadsDirect", 8 * DIRECT + 5, 0, {DIRECT, 2 * DIRECT + 1}},
                             // Small and large mixed: what one read left in the chunk is served first.
                             Case{"MixedSmallAndLarge", 6 * CHUNK, 0, {2, 126, DIRECT, 2, 8, 3 * DIRECT, 14, 70000}},
                             Case{"MixedTricklingPeer", 200000, 1500, {2, DIRECT + 3, 2, 40000, 1}},
                             // Many reads served from memory in a row: past the bound on completions
                             // in a row they are posted, and the order holds.
                             Case{"ManyTinyReadsInARow", 4 * CHUNK, 0, {1}}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace

namespace {

// A masked client frame of `opcode` holding `payload`.
std::vector<std::uint8_t> masked(std::uint8_t opcode, std::vector<std::uint8_t> payload) {
    const std::array<std::uint8_t, 4> key = {0x12, 0x34, 0x56, 0x78};
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(0x80 | opcode),
                                     static_cast<std::uint8_t>(0x80 | payload.size()),
                                     key[0],
                                     key[1],
                                     key[2],
                                     key[3]};
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(payload[i] ^ key[i % 4]);
    return out;
}

std::vector<std::uint8_t> written_through(const std::vector<std::uint8_t>& frame) {
    asio::io_context ioc;
    Stream s(ioc);
    beast::test::stream peer(ioc);
    s.next_layer().connect(peer);
    std::size_t reported = 0;
    boost::system::error_code error;
    asio::async_write(s, asio::buffer(frame), [&](boost::system::error_code e, std::size_t n) {
        error = e;
        reported = n;
    });
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_FALSE(error);
    EXPECT_EQ(reported, frame.size()); // the writer learns of the bytes it gave
    const auto got = peer.str();
    return std::vector<std::uint8_t>(got.begin(), got.end());
}

} // namespace

// The Close frames the WebSocket layer sends when it fails a connection carry
// the code's name as their reason; every other frame passes as it is.
TEST(ReadAheadWrites, FailingClosesGetAReason) {
    struct Case {
        std::vector<std::uint8_t> frame;
        std::vector<std::uint8_t> expected;
    };
    const auto with_text = [](std::vector<std::uint8_t> code, std::string text) {
        code.insert(code.end(), text.begin(), text.end());
        return code;
    };
    const Case cases[] = {
        {masked(0x8, {0x03, 0xea}), masked(0x8, with_text({0x03, 0xea}, "protocol error"))},
        {masked(0x8, {0x03, 0xef}), masked(0x8, with_text({0x03, 0xef}, "invalid payload data"))},
        {masked(0x8, {0x03, 0xf1}), masked(0x8, with_text({0x03, 0xf1}, "message too big"))},
        {masked(0x8, {0x03, 0xe8}), masked(0x8, {0x03, 0xe8})}, // a normal close stays as it is
        {masked(0x8, with_text({0x03, 0xea}, "x")), masked(0x8, with_text({0x03, 0xea}, "x"))}, // has a reason
        {masked(0x2, {0x03, 0xea}), masked(0x2, {0x03, 0xea})},                                 // a binary frame
        {masked(0x8, {}), masked(0x8, {})},                                                     // no code at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.frame));
        EXPECT_EQ(written_through(c.frame), c.expected);
    }
}

// Once the reading spell is over, bytes waiting beneath are left there for the hold.
TEST(ReadAheadPacing, AHoldLeavesTheLayerBeneathUnreadForItsTime) {
    asio::io_context ioc;
    Stream s(ioc);
    beast::test::stream peer(ioc);
    s.next_layer().connect(peer);
    peer.write_some(asio::buffer(numbered(100)));
    const auto hold = std::chrono::milliseconds(30);
    s.pace_reads({}, hold, hold);
    const auto start = std::chrono::steady_clock::now();
    const auto got = read_all(ioc, s, {100}, 100);
    EXPECT_EQ(got.bytes.size(), 100u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, hold);
}

// A read of nothing completes at once, as a socket's does, even with nothing to
// read beneath: a TLS stream over this layer asks for one when it has plaintext
// already, and must not wait for the peer's next bytes.
TEST(ReadAheadReads, AReadOfNothingCompletesAtOnce) {
    asio::io_context ioc;
    zorvel_ws::ReadAhead<beast::test::stream, 256 * 1024, SIZE_MAX> s(ioc);
    beast::test::stream peer(ioc);
    s.next_layer().connect(peer);
    bool done = false;
    s.async_read_some(asio::mutable_buffer(), [&](boost::system::error_code e, std::size_t n) {
        EXPECT_FALSE(e);
        EXPECT_EQ(n, 0u);
        done = true;
    });
    ioc.run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(done);
}
