/*
 * Pins the binary wire format. It checks the exact bytes for sample values, that encoded_size
 * matches the real output, and the exact debug text of each kind of decode error, including UTF-8
 * failures. It also checks that decoding leaves trailing bytes unread and that huge claimed counts
 * fail quickly instead of allocating. When a map key repeats, the later value wins.
 */
#include "hex.hpp"
#include "zorvel_talk/prelude.hpp"

#include <chrono>
#include <gtest/gtest.h>

using namespace zorvel_talk;
using namespace zorvel_talk::transport;
using wire::decode;
using wire::encode;

namespace {
// Six is registered with ZT_ENUM so it is encoded as its variant index. Its six variants let the
// tests send an index just past the end, and the largest one.
enum class Six { A, B, C, D, E, F };
ZT_ENUM(Six, A, B, C, D, E, F);

// Pair is registered with ZT_RECORD, so its fields are encoded in the listed order: flag, then n.
struct Pair {
    bool flag = false;
    std::optional<std::uint32_t> n;
};
ZT_RECORD(Pair, (flag, n));

// Returns "ok" on success, otherwise the debug rendering of the error, so error tests compare
// plain strings.
template <class T> std::string error_of(const std::vector<std::uint8_t>& bytes) {
    auto r = decode<T>(bytes);
    return r ? std::string("ok") : debug::to_string(r.error());
}
} // namespace

// Strings and vectors start with an eight-byte little-endian count: 3 for "abc" and 2 for {1, 2}.
// An optional is a 0 or 1 tag byte followed by its value if present. A variant is a four-byte
// index, so bool at index 1 is followed by 01. Numbers are little-endian.
TEST(Wire, WorkedExamples) {
    EXPECT_EQ(encode(std::string("abc")), hex("03 00 00 00 00 00 00 00 61 62 63"));
    EXPECT_EQ(encode(std::optional<std::uint32_t>(5)), hex("01 05 00 00 00"));
    EXPECT_EQ(encode(std::optional<std::uint32_t>()), hex("00"));
    EXPECT_EQ(encode(std::variant<Pair, bool>(true)), hex("01 00 00 00 01"));
    EXPECT_EQ(encode(std::int16_t(-2)), hex("fe ff"));
    EXPECT_EQ(encode(1.0f), hex("00 00 80 3f"));
    EXPECT_EQ(encode(std::vector<std::uint16_t>{1, 2}), hex("02 00 00 00 00 00 00 00 01 00 02 00"));
}

// encoded_size must equal the real length, and encode must reserve exactly that much, so capacity
// equals size.
TEST(Wire, EncodedSizeIsExact) {
    Subscription s{*ModuleUrn::from_string("urn:zorvel.net/module/d/m"), 7, {}, true};
    s.field_urns.push_back(*FieldUrn::from_string("urn:zorvel.net/field/d/m/f"));
    Request r{{1, 2}, request::Type::Subscribe, request::Body(request::Sub{s})};
    const ClientMessage m = client_message::Request{r};
    EXPECT_EQ(wire::encoded_size(m), encode(m).size());
    EXPECT_EQ(encode(m).capacity(), encode(m).size());
}

// A truncated string renders as Custom with an empty error, while truncated Bytes render as Kind.
// A byte of 2 is InvalidBoolEncoding for a bool but InvalidTagEncoding for an optional's tag. The
// enum index is read as a four-byte unsigned value, so ff ff ff ff shows as 4294967295. For "01
// 01", the flag is true and the optional's tag says present, but its four bytes are missing.
TEST(Wire, DecodingErrorsRenderExactly) {
    EXPECT_EQ(error_of<std::uint32_t>({}), "Io(Kind(UnexpectedEof))");
    EXPECT_EQ(error_of<std::string>({}), "Io(Kind(UnexpectedEof))");
    EXPECT_EQ(error_of<std::string>(hex("05 00 00 00 00 00 00 00 61")),
              R"(Io(Custom { kind: UnexpectedEof, error: "" }))");
    EXPECT_EQ(error_of<wire::Bytes>(hex("05 00 00 00 00 00 00 00 61")), "Io(Kind(UnexpectedEof))");
    EXPECT_EQ(error_of<bool>(hex("02")), "InvalidBoolEncoding(2)");
    EXPECT_EQ(error_of<std::optional<bool>>(hex("02")), "InvalidTagEncoding(2)");
    EXPECT_EQ(error_of<Six>(hex("06 00 00 00")),
              R"(Custom("invalid value: integer `6`, expected variant index 0 <= i < 6"))");
    EXPECT_EQ(error_of<Six>(hex("ff ff ff ff")),
              R"(Custom("invalid value: integer `4294967295`, expected variant index 0 <= i < 6"))");
    EXPECT_EQ(error_of<Pair>(hex("01 01")), "Io(Kind(UnexpectedEof))");
}

// valid_up_to counts the good bytes before the bad sequence. error_len is None when the input ends
// in the middle of a sequence, as in "a\xc3". It is Some(n) when a byte that cannot continue the
// sequence follows, as in "\xe2\x82x".
TEST(Wire, Utf8ErrorsGiveValidPrefixAndSequenceLength) {
    struct Case {
        std::string text;
        std::string rendering;
    };
    const Case cases[] = {
        {"ab\xff", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
        {"a\xc3", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 1, error_len: None })"},
        {"\xe2\x82", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: None })"},
        {"\xe2\x82x", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(2) })"},
        {"\xf0\x9f\x98x", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(3) })"},
        {"\xed\xa0\x80", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(1) })"}, // surrogate
        {"\xc0\x80", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},     // overlong
        {"\xc3\xa9\xf5", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
    };
    for (const auto& c : cases) {
        // All cases fail on the same line, so the trace shows which expected rendering failed.
        SCOPED_TRACE(c.rendering);
        EXPECT_EQ(error_of<std::string>(text_bytes(c.text)), c.rendering);
    }
}

// Decoding stops after one value: the "ff ff" after an empty string is never read. An empty vector
// still consumes its eight-byte count, which leaves the final byte, so remaining() is 1.
TEST(Wire, TrailingBytesAreIgnoredAndEmptyLengthsConsumeEightBytes) {
    auto r = decode<std::string>(hex("00 00 00 00 00 00 00 00 ff ff"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
    const auto bytes = hex("00 00 00 00 00 00 00 00 07");
    wire::Reader reader(bytes);
    std::vector<std::uint32_t> v;
    ASSERT_TRUE(wire::read(reader, v));
    EXPECT_EQ(reader.remaining(), 1u);
}

// The first count decodes to 2^40 elements because of the 01 in its sixth byte. Each claimed count
// here is far larger than the input, and decoding must hit end of input without reserving room for
// that many elements first. The one-second limit catches both large reservations and loops that
// run once per claimed element.
TEST(Wire, HugeCountsFailFastWithoutReserving) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of<std::vector<std::uint64_t>>(hex("00 00 00 00 00 01 00 00 01 02")), "Io(Kind(UnexpectedEof))");
    EXPECT_EQ(error_of<std::vector<std::string>>(hex("ff ff ff ff ff ff ff ff")), "Io(Kind(UnexpectedEof))");
    EXPECT_EQ(error_of<wire::Bytes>(hex("ff ff ff ff ff ff ff ff 01")), "Io(Kind(UnexpectedEof))");
    EXPECT_EQ(error_of<std::string>(hex("ff ff ff ff ff ff ff ff 01")),
              R"(Io(Custom { kind: UnexpectedEof, error: "" }))");
    using BoolMap = std::map<std::string, bool>;
    EXPECT_EQ(error_of<BoolMap>(hex("00 00 00 00 00 01 00 00")), "Io(Kind(UnexpectedEof))");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The input has a count of 2 and then key "a" twice, with false and then true. The decoded map
// holds one entry, and its value is true.
TEST(Wire, RepeatedMapKeyReplacesTheEarlierEntry) {
    wire::Bytes in = hex("02 00 00 00 00 00 00 00");
    for (auto [k, v] : {std::pair{"a", 0}, std::pair{"a", 1}}) {
        auto key = text_bytes(k);
        in.insert(in.end(), key.begin(), key.end());
        in.push_back(static_cast<std::uint8_t>(v));
    }
    auto r = decode<std::map<std::string, bool>>(in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
    EXPECT_TRUE(r->at("a"));
}
