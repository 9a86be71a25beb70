// The socket side's decoding of binary messages, in memory.
#include "zorvel_ws/decode_update.hpp"

#include <cstring>
#include <gtest/gtest.h>

namespace {

namespace ts = zorvel_talk::transport;
namespace vec = zorvel_talk::vec;
using zorvel_ws::decode_update;
using zorvel_ws::ResponseItem;
namespace ws_response = zorvel_ws::ws_response;

// A store of one timestamp and one F32 vector column holding first, first + 1, ...
std::vector<std::uint8_t> store_of(std::size_t n, float first) {
    std::vector<std::uint8_t> store;
    const auto put = [&](auto v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        store.insert(store.end(), p, p + sizeof v);
    };
    put(std::uint64_t{1});
    put(std::uint64_t{42});
    put(std::uint64_t{1});
    put(std::uint32_t{0});
    put(std::uint32_t{5});
    put(std::uint64_t{n});
    for (std::size_t i = 0; i < n; ++i)
        put(first + static_cast<float>(i));
    return store;
}

std::vector<std::uint8_t> data_update(const std::string& module, std::vector<std::uint8_t> store) {
    return zorvel_talk::wire::encode(
        ts::Update{ts::update::Data{ts::DataUpdate{*zorvel_talk::ModuleUrn::from_string(module), std::move(store)}}});
}

const std::string MODULE_A = "urn:zorvel.net/module/d/a", MODULE_B = "urn:zorvel.net/module/d/b";

struct Decoded {
    std::optional<ResponseItem> item;
    std::size_t values_at = 0;
};

Decoded decode(std::span<const std::uint8_t> message, std::shared_ptr<const zorvel_talk::ModuleUrn>& last,
               vec::Buffer* block = nullptr) {
    Decoded d;
    d.item = decode_update(message, block, d.values_at, last);
    return d;
}

std::span<const float> floats_of(const ws_response::Data& data) {
    return std::get<vec::TypedVec>(data.store->columns.at(0)).as<float>();
}

} // namespace

// Any update but a data update goes out as its body.
TEST(DecodeUpdate, OtherUpdatesGoOutAsTheirBody) {
    const ts::Update response{ts::update::Response{ts::Response{{7}, true, ts::response::Empty{}}}};
    const auto message = zorvel_talk::wire::encode(response);
    std::shared_ptr<const zorvel_talk::ModuleUrn> last;
    auto d = decode(message, last);
    ASSERT_TRUE(d.item);
    auto* binary = std::get_if<ws_response::Binary>(&*d.item);
    ASSERT_TRUE(binary);
    EXPECT_EQ(zorvel_talk::wire::encode(ts::Update{binary->body}), message);
    EXPECT_EQ(d.values_at, 0u);
}

// A data update's store is decoded at once; consecutive updates of one module
// share one URN object, and a change of module makes a new one.
TEST(DecodeUpdate, DataUpdatesShareTheirModulesUrn) {
    std::shared_ptr<const zorvel_talk::ModuleUrn> last;
    std::vector<const zorvel_talk::ModuleUrn*> urns;
    const std::vector<std::string> modules = {MODULE_A, MODULE_A, MODULE_B, MODULE_B, MODULE_A};
    for (std::size_t k = 0; k < modules.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "update " << k);
        const auto message = data_update(modules[k], store_of(3, static_cast<float>(10 * k)));
        auto d = decode(message, last);
        ASSERT_TRUE(d.item);
        auto* data = std::get_if<ws_response::Data>(&*d.item);
        ASSERT_TRUE(data && data->store);
        EXPECT_EQ(data->urn->text(), modules[k]);
        EXPECT_EQ(data->urn, last);
        urns.push_back(data->urn.get());
        const auto values = floats_of(*data);
        ASSERT_EQ(values.size(), 3u);
        EXPECT_EQ(values[2], static_cast<float>(10 * k + 2));
        // values_at is where the store's first values (its timestamps) begin.
        std::uint64_t first_timestamp = 0;
        ASSERT_LE(d.values_at + 8, message.size());
        std::memcpy(&first_timestamp, message.data() + d.values_at, 8);
        EXPECT_EQ(first_timestamp, 42u);
    }
    EXPECT_EQ(urns[0], urns[1]);
    EXPECT_NE(urns[1], urns[2]);
    EXPECT_EQ(urns[2], urns[3]);
    EXPECT_NE(urns[3], urns[4]);
}

// A message that is no update at all, or is cut anywhere, decodes to nothing
// and leaves the block alone; a whole data update whose store is bad still goes
// out (with the store's error), so that the response side can report it.
TEST(DecodeUpdate, BrokenMessagesDecodeToNothing) {
    const auto good = data_update(MODULE_A, store_of(4, 1.0f));
    std::shared_ptr<const zorvel_talk::ModuleUrn> last;
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        SCOPED_TRACE(::testing::Message() << "cut at " << cut);
        vec::Buffer block(vec::pooled_capacity(good.size()));
        const auto* before = block.data();
        EXPECT_FALSE(decode(std::span(good).first(cut), last, &block).item);
        EXPECT_EQ(block.data(), before);
    }
    const std::vector<std::uint8_t> unknown_tag = {9, 0, 0, 0};
    EXPECT_FALSE(decode(unknown_tag, last).item);
    last.reset();
    auto long_urn = good;
    long_urn[4 + 7] = 0x7f; // the URN's length reaches far beyond the message
    EXPECT_FALSE(decode(long_urn, last).item);
    EXPECT_FALSE(last);

    auto d = decode(data_update(MODULE_A, {1, 2, 3}), last);
    ASSERT_TRUE(d.item);
    auto* data = std::get_if<ws_response::Data>(&*d.item);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->urn->text(), MODULE_A);
    EXPECT_FALSE(data->store);
}

// A message read into a pooled block of the size the store's arena would take,
// placed so that its values are aligned: the store takes the block and its
// values stay where they were read. Misaligned, they are copied and the block
// stays with the reader.
TEST(DecodeUpdate, AStoreTakesAnAlignedBlock) {
    const auto store = store_of(1000, 0.5f);
    const auto message = data_update(MODULE_A, store);
    std::shared_ptr<const zorvel_talk::ModuleUrn> last;
    const std::size_t values_at = decode(message, last).values_at;
    ASSERT_GT(values_at, 0u);
    const std::size_t aligned = (8 - values_at % 8) % 8;
    for (const std::size_t offset : {aligned, aligned + 4}) {
        SCOPED_TRACE(::testing::Message() << "message at offset " << offset);
        vec::Buffer block(vec::pooled_capacity(store.size() + 8));
        ASSERT_GE(block.size(), offset + message.size());
        std::memcpy(block.data() + offset, message.data(), message.size());
        const auto* begin = reinterpret_cast<const std::uint8_t*>(block.data());
        const std::span<const std::uint8_t> in_block(begin + offset, message.size());
        auto d = decode(in_block, last, &block);
        ASSERT_TRUE(d.item);
        auto* data = std::get_if<ws_response::Data>(&*d.item);
        ASSERT_TRUE(data && data->store);
        const auto values = floats_of(*data);
        ASSERT_EQ(values.size(), 1000u);
        EXPECT_EQ(values[999], 999.5f);
        const auto* at = reinterpret_cast<const std::uint8_t*>(values.data());
        const bool in_place = at >= begin && at < begin + message.size() + offset;
        if (offset == aligned) {
            EXPECT_FALSE(block.data());
            EXPECT_TRUE(in_place);
        } else {
            EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(block.data()), begin);
            EXPECT_FALSE(in_place);
        }
    }
}
