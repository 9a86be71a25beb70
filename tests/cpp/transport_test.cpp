/*
 * Tests the wire encoding of client requests, the decoding of server updates, and the text
 * rendering of each message type, against tables of bytes and strings. Client messages are checked
 * in one direction: encode is compared with fixed bytes. Server updates are checked by decoding
 * fixed bytes, and by round trips that encode, decode and re-encode each body kind. Errors are
 * compared by their rendered text, so those strings are fixed by these tests too.
 */
#include "hex.hpp"
#include "zorvel_talk/prelude.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace zorvel_talk;
using namespace zorvel_talk::transport;
using wire::decode;
using wire::encode;

namespace {
// mod and fld dereference from_string without checking, so these strings must stay valid URNs of
// their kind.
const std::string M = "urn:zorvel.net/module/d1/eeg";
const std::string F = "urn:zorvel.net/field/d1/eeg/ch1";
ModuleUrn mod() {
    return *ModuleUrn::from_string(M);
}
FieldUrn fld() {
    return *FieldUrn::from_string(F);
}
// Joins the pieces in order, so URN text from text_bytes can sit between hex pieces without being
// spelled out in hex.
wire::Bytes cat(std::initializer_list<wire::Bytes> parts) {
    wire::Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The body defaults to absent, for request types that carry none.
ClientMessage req(std::vector<std::uint8_t> id, request::Type t, std::optional<request::Body> body = std::nullopt) {
    return client_message::Request{Request{std::move(id), t, std::move(body)}};
}
} // namespace

// Each row fixes the exact bytes of one client message, and a row breaks if any field's encoding
// changes.
TEST(ClientMessages, EncodeAsTabled) {
    struct Case {
        ClientMessage msg;
        wire::Bytes bytes;
    };
    Subscription sub{mod(), 4294967295u, {}, true};
    Subscription sub2{mod(), 1000, {fld()}, false};
    const Case cases[] = {
        {req({1, 2, 3, 4}, request::Type::ListDevices),
         hex("00 00 00 00 . 04 00 00 00 00 00 00 00 . 01 02 03 04 . 08 00 00 00 . 00")},
        {req({}, request::Type::Leave), hex("00000000 0000000000000000 00000000 00")},
        {req({9}, request::Type::Join, request::Urn{ZorvelUrn{M}}),
         cat({hex("00000000 0100000000000000 09 05000000 01 00000000"), text_bytes(M)})},
        {req({}, request::Type::Subscribe, request::Sub{sub}),
         cat({hex("00000000 0000000000000000 03000000 01 01000000"), text_bytes(M),
              hex("ffffffff 0000000000000000 01")})},
        {req({}, request::Type::Unsubscribe, request::Sub{sub2}),
         cat({hex("00000000 0000000000000000 04000000 01 01000000"), text_bytes(M), hex("e8030000 0100000000000000"),
              text_bytes(F), hex("00")})},
        {req({}, request::Type::MetadataSubscribe, request::Meta{MetadataSubscription{mod()}}),
         cat({hex("00000000 0000000000000000 09000000 01 02000000"), text_bytes(M)})},
        {req({}, request::Type::ListMetadata, request::Addendum{"x"}),
         cat({hex("00000000 0000000000000000 0a000000 01 03000000"), text_bytes("x")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug::to_string(c.msg));
        EXPECT_EQ(encode(c.msg), c.bytes);
    }
    // A ListDevices request with a 4-byte id comes to 21 bytes. This checks the length apart from
    // how the table's hex is written.
    EXPECT_EQ(encode(cases[0].msg).size(), 21u);
}

// Each request type encodes as its index, from Leave at 0 to ListMetadata at 10. A request's
// rendering names every field.
TEST(ClientMessages, RequestTypeIndicesAndRendering) {
    const std::pair<request::Type, std::uint8_t> types[] = {
        {request::Type::Leave, 0},
        {request::Type::Attach, 1},
        {request::Type::Detach, 2},
        {request::Type::Subscribe, 3},
        {request::Type::Unsubscribe, 4},
        {request::Type::Join, 5},
        {request::Type::VirtualSubscribe, 6},
        {request::Type::ListSubscriptions, 7},
        {request::Type::ListDevices, 8},
        {request::Type::MetadataSubscribe, 9},
        {request::Type::ListMetadata, 10},
    };
    for (auto [t, i] : types) {
        SCOPED_TRACE(debug::to_string(t));
        // The index is in the first byte and is followed by three zero bytes.
        EXPECT_EQ(encode(t), wire::Bytes({i, 0, 0, 0}));
    }
    Subscription sub{mod(), 5, {fld()}, true};
    EXPECT_EQ(debug::to_string(req({1}, request::Type::Subscribe, request::Sub{sub})),
              "Request(Request { request_id: [1], method: Subscribe, body: Some(Sub(Subscription { urn: "
              "ModuleUrn(ZorvelUrn(\"" +
                  M + "\")), rate_us: 5, field_urns: [FieldUrn(ZorvelUrn(\"" + F + "\"))], pre_subscribe: true })) })");
}

// A decode error for an out-of-range variant tag gives both the tag it read and the number of
// variants allowed at that point.
TEST(ServerMessages, DecodeTheTabledExamples) {
    auto u = decode<Update>(hex("00 00 00 00 . 01 00 00 00 00 00 00 00 . 07 . 01 . 05 00 00 00"));
    ASSERT_TRUE(u);
    EXPECT_EQ(debug::to_string(*u),
              "Update { body: Response(Response { request_id: [7], status: true, body: Empty }) }");
    auto trailing = hex("00 00 00 00 . 01 00 00 00 00 00 00 00 . 07 . 01 . 05 00 00 00 . de ad");
    // Two extra bytes after a complete update still decode.
    EXPECT_TRUE(decode<Update>(trailing));
    EXPECT_EQ(debug::to_string(decode<Update>(hex("00000000 0100000000000000 07 01 06000000")).error()),
              R"(Custom("invalid value: integer `6`, expected variant index 0 <= i < 6"))");
    EXPECT_EQ(debug::to_string(decode<Update>(hex("05000000")).error()),
              R"(Custom("invalid value: integer `5`, expected variant index 0 <= i < 5"))");
}

// Each body kind is encoded, decoded and encoded again. The decoded value must render as the
// original and give back the same bytes.
TEST(ServerMessages, RoundTripEveryBodyKind) {
    Field tensor{fld(), "ch1", "uV", field::Tensor{field::Dtype::Float, {2, 3}}};
    // The tensor field's transport encoding is fixed to exact bytes before the field is used in
    // the round trips.
    EXPECT_EQ(encode(tensor.transport), hex("02000000 07000000 0200000000000000 0200000000000000 0300000000000000"));
    // A field whose URN is not a field URN must still survive the round trip.
    Field bad_urn{FieldUrn{ZorvelUrn{"not a field urn"}}, "n", "u", field::Bytes{}};
    Module module{mod(), 4000, {tensor, bad_urn, Field{fld(), "x", "", field::Number{field::Dtype::Double}}}};
    // The media type carries a parameter, so parameters have to round-trip as well.
    MetadataUpdate meta{mod(), *MediaType::parse("application/json; charset=utf-8"), {1, 2}};
    std::map<std::string, std::vector<Subscription>> subs{{"a", {Subscription{mod(), 1, {fld()}, false}}}};
    const update::Body bodies[] = {
        update::Response{Response{{1}, true, response::Urn{ZorvelUrn{M}}}},
        update::Response{Response{{}, false, response::ListSubscriptions{subs}}},
        update::Response{Response{{2}, true, response::ListDevices{{"d1", "d2"}}}},
        update::Response{Response{{3}, true, response::ListMetadata{{MetadataSubscription{mod()}}}}},
        update::Response{Response{{4}, false, response::Reason{"no"}}},
        update::Module{ModuleUpdate{DeviceUrn{ZorvelUrn{"urn:zorvel.net/device/d1"}}, {module}, std::nullopt}},
        update::Module{ModuleUpdate{DeviceUrn{ZorvelUrn{"urn:zorvel.net/device/d1"}}, {}, std::vector{meta}}},
        update::Metadata{meta},
        update::Data{DataUpdate{mod(), {0, 1, 2, 255}}},
        update::Plugin{PluginUpdate{mod(), "{\"k\":1}", {tensor}}},
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(debug::to_string(body));
        const Update u{body};
        auto bytes = encode(u);
        auto back = decode<Update>(bytes);
        ASSERT_TRUE(back) << debug::to_string(back.error());
        EXPECT_EQ(debug::to_string(*back), debug::to_string(u));
        EXPECT_EQ(encode(*back), bytes);
    }
}

// In a module update the metadata follows a marker byte. 0 decodes as absent, and 2 is refused as
// an invalid tag.
TEST(ServerMessages, ModuleUpdateMetadataMarker) {
    // base holds everything before the marker byte that is appended below.
    auto base = cat({hex("01000000"), text_bytes("urn:zorvel.net/device/d1"), hex("0000000000000000")});
    auto absent = base;
    absent.push_back(0);
    auto u = decode<Update>(absent);
    ASSERT_TRUE(u);
    EXPECT_FALSE(std::get<update::Module>(u->body).update.metadata);
    auto bad = base;
    bad.push_back(2);
    EXPECT_EQ(debug::to_string(decode<Update>(bad).error()), "InvalidTagEncoding(2)");
}

// Each text is checked twice: parsed alone, and inside a metadata update. There, a bad media type
// fails the whole decode with an error that begins "invalid media type".
TEST(ServerMessages, MediaTypes) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"text/plain", true},
        {"application/vnd.zorvel.eeg+json", true},
        {"text/plain;charset=utf-8", true},
        {"text/plain; charset=\"utf-8\"; q=1", true},
        {"", false},
        {"text", false},
        {"text/", false},
        {"/plain", false},
        {"te xt/plain", false},
        {"text/plain; charset", false},
        {"text/plain; =x", false},
        {"text/plain junk", false},
        {"text/plain; a=\"unterminated", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<bool>(MediaType::parse(c.text)), c.ok);
        auto bytes = cat({hex("02000000"), text_bytes(M), text_bytes(c.text), hex("0000000000000000")});
        auto u = decode<Update>(bytes);
        EXPECT_EQ(static_cast<bool>(u), c.ok);
        if (!c.ok) {
            EXPECT_EQ(debug::to_string(u.error()).rfind("Custom(\"invalid media type", 0), 0u);
        }
    }
    // Case is kept as given. Type and subtype are not lowercased, and the rendering quotes the
    // original text.
    auto m = MediaType::parse("Text/Plain");
    EXPECT_EQ(m->type(), "Text");
    EXPECT_EQ(m->subtype(), "Plain");
    EXPECT_EQ(debug::to_string(*m), "\"Text/Plain\"");
}

// Doubles are rendered as plain decimals: 2.0 as 2, 1e21 written out in full, 1e-7 as 0.0000001,
// and 0.1 + 0.2 with all 17 significant digits. NaN and the infinities get names of their own, and
// the largest u64 source id is written out exactly.
TEST(AdditionalInfo, ToMap) {
    using metadata::AdditionalInfo;
    using Map = std::map<std::string, std::string>;
    const std::pair<AdditionalInfo, Map> cases[] = {
        {metadata::Value{0.5}, Map{{"value", "0.5"}}},
        {metadata::Value{2.0}, Map{{"value", "2"}}},
        {metadata::Value{1e21}, Map{{"value", "1000000000000000000000"}}},
        {metadata::Value{1e-7}, Map{{"value", "0.0000001"}}},
        {metadata::Value{0.1 + 0.2}, Map{{"value", "0.30000000000000004"}}},
        {metadata::Value{std::nan("")}, Map{{"value", "NaN"}}},
        {metadata::Value{std::numeric_limits<double>::infinity()}, Map{{"value", "inf"}}},
        {metadata::Value{-std::numeric_limits<double>::infinity()}, Map{{"value", "-inf"}}},
        {metadata::SourceCommand{18446744073709551615u, "go"},
         Map{{"source_id", "18446744073709551615"}, {"cmd", "go"}}},
        {metadata::Reason{"r"}, Map{{"reason", "r"}}},
    };
    for (const auto& [info, map] : cases) {
        SCOPED_TRACE(debug::to_string(info));
        EXPECT_EQ(metadata::to_map(info), map);
    }
    // The error shows that AdditionalInfo allows only tags 0 to 2, so tag 3 is refused.
    EXPECT_EQ(debug::to_string(decode<AdditionalInfo>(hex("03000000")).error()),
              R"(Custom("invalid value: integer `3`, expected variant index 0 <= i < 3"))");
}
