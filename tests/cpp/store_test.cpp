/*
 * Tests the tensor shape and tensor view types, the decoding of annotated data stores from their
 * binary payload, and the pooled Buffer memory that decoded values live in. Decode results are
 * compared by their rendered text against exact strings, so any change to the wording of a decode
 * error breaks these tables. fields builds the field list that a decode is checked against, and
 * error_of folds a decode into "ok" or its error text. The Buffer tests free blocks on threads
 * that then end, to check that memory comes back to its size class and that blocks crossing
 * threads stay whole.
 */
#include "hex.hpp"
#include "zorvel_talk/store/annotated_store.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace zorvel_talk;
using namespace zorvel_talk::vec;
using store::AnnotatedDataStore;

namespace {
// Builds n Number fields whose URNs differ only by index. The tests vary only the count, which
// decoding compares with the payload's column count (see the Failures table). It is returned as a
// shared pointer so that a filtered decode can share the list, as checked in the filter test.
std::shared_ptr<const store::FieldList> fields(std::size_t n) {
    auto out = std::make_shared<store::FieldList>();
    for (std::size_t i = 0; i < n; ++i)
        out->push_back({FieldUrn{ZorvelUrn{"urn:zorvel.net/field/d/m/f" + std::to_string(i)}}, "f", "",
                        transport::field::Number{}});
    return out;
}

// Folds success and every error into one string, so a table row can name either outcome in a
// single column.
std::string error_of(const std::vector<std::uint8_t>& payload, std::size_t n_fields) {
    auto f = fields(n_fields);
    auto s = AnnotatedDataStore::deserialize(payload, f);
    return s ? "ok" : debug::to_string(s.error());
}

// A one-column payload that the tests expect to decode to timestamps 1000 and 2000 and an F32
// column holding 1.5 and 2.5.
const auto F32_EXAMPLE =
    hex("02 00 00 00 00 00 00 00 e8 03 00 00 00 00 00 00 d0 07 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
        "00 00 00 00 05 00 00 00 02 00 00 00 00 00 00 00 00 00 c0 3f 00 00 20 40");
// A one-column payload that the tests expect to decode to a tensor of shape [3] with one element,
// whose I16 values start with -1 and hold 3 at index 2.
const auto TENSOR_EXAMPLE =
    hex("01 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 "
        "00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 07 00 00 00 03 00 00 00 00 00 00 00 "
        "ff ff 02 00 03 00");
} // namespace

// Zero sizes are dropped before the rank is counted. So a shape of only zeros is refused as having
// no dimensions, while nine entries that include two zeros still fit the bound of seven.
TEST(Dims, DropZerosAndBoundTheRank) {
    struct Case {
        std::vector<std::uint64_t> shape;
        std::string outcome;
    };
    const Case cases[] = {
        {{0, 4, 0, 2}, "[4, 2]"},
        {{1}, "[1]"},
        {{}, "Tensor cannot have 0 dimensions"},
        {{0, 0, 0}, "Tensor cannot have 0 dimensions"},
        {{1, 2, 3, 4, 5, 6, 7}, "[1, 2, 3, 4, 5, 6, 7]"},
        {{1, 1, 1, 1, 1, 1, 1, 1}, "Tensor cannot have more than 7 dimensions"},
        {{0, 1, 1, 1, 1, 1, 1, 1, 0}, "[1, 1, 1, 1, 1, 1, 1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug::to_string(c.shape));
        // Success is rendered as the list of kept sizes and failure as the error string itself, so
        // both meet in one outcome column.
        auto d = Dims::new_(c.shape);
        EXPECT_EQ(d ? debug::to_string(std::vector<std::uint64_t>(d->sizes().begin(), d->sizes().end())) : d.error(),
                  c.outcome);
    }
}

// An element holds one value per cell of the shape. [0, 4, 0, 2] keeps [4, 2], which is 8 values
// per element, so 24 I16 values make 3 elements. 10 U8 values over [4] leave 10 % 4 = 2 values
// over, so that tensor is refused.
TEST(Tensor, LengthMustBeAWholeNumberOfElements) {
    std::int16_t values[24] = {};
    auto* memory = reinterpret_cast<std::byte*>(values);
    auto t = Tensor::new_(*Dims::new_(std::vector<std::uint64_t>{0, 4, 0, 2}), TypedVec(ElemType::I16, 24, memory));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->n_elems(), 3u);
    EXPECT_EQ(t->data().data(), memory); // the tensor is a view: nothing copied
    // No values make zero elements, not an error.
    EXPECT_EQ(Tensor::new_(*Dims::new_(std::vector<std::uint64_t>{3}), TypedVec(ElemType::F32, 0, memory))->n_elems(),
              0u);
    EXPECT_EQ(Tensor::new_(*Dims::new_(std::vector<std::uint64_t>{4}), TypedVec(ElemType::U8, 10, memory)).error(),
              "Length is not a multiple of expected entries per element: 10 % 4");
    // The product of these sizes, 2^64, does not fit in 64 bits, and the tensor is refused even
    // though it has no data.
    EXPECT_FALSE(Tensor::new_(*Dims::new_(std::vector<std::uint64_t>{1ull << 32, 1ull << 32}),
                              TypedVec(ElemType::U8, 0, memory)));
}

// The F32 example must decode the same with or without extra bytes after it. Trailing bytes are
// not an error.
TEST(Store, DecodesTheExamples) {
    for (const auto& trailing : {std::vector<std::uint8_t>{}, hex("de ad be ef")}) {
        SCOPED_TRACE(trailing.empty() ? "without trailing bytes" : "with trailing bytes");
        auto f = fields(1);
        auto payload = F32_EXAMPLE;
        payload.insert(payload.end(), trailing.begin(), trailing.end());
        auto s = AnnotatedDataStore::deserialize(payload, f);
        ASSERT_TRUE(s);
        EXPECT_EQ(std::vector<std::uint64_t>(s->timestamps.as<std::uint64_t>().begin(),
                                             s->timestamps.as<std::uint64_t>().end()),
                  (std::vector<std::uint64_t>{1000, 2000}));
        EXPECT_EQ(s->column_indices, std::vector<std::uint64_t>{0});
        const auto& v = std::get<TypedVec>(s->columns[0]);
        EXPECT_EQ(v.type(), ElemType::F32);
        EXPECT_EQ(v.as<float>()[0], 1.5f);
        EXPECT_EQ(v.as<float>()[1], 2.5f);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 8, 0u); // aligned for any element type
    }
    auto f = fields(1);
    // The tensor example shows one element of three I16 values, read through the tensor's data
    // view.
    auto s = AnnotatedDataStore::deserialize(TENSOR_EXAMPLE, f);
    ASSERT_TRUE(s);
    const auto& t = std::get<Tensor>(s->columns[0]);
    EXPECT_EQ(std::vector<std::uint64_t>(t.dims().sizes().begin(), t.dims().sizes().end()),
              std::vector<std::uint64_t>{3});
    EXPECT_EQ(t.n_elems(), 1u);
    EXPECT_EQ(t.data().as<std::int16_t>()[0], -1);
    EXPECT_EQ(t.data().as<std::int16_t>()[2], 3);
}

// Each row is a payload, the number of fields it is decoded against, and the exact rendering
// expected. eof is the rendering shared by every payload that ends too early.
TEST(Store, Failures) {
    const std::string eof = R"x(ZorvelTalkError { why: DeserializationFailed("Io(Kind(UnexpectedEof))") })x";
    struct Case {
        std::vector<std::uint8_t> payload;
        std::size_t fields;
        std::string outcome;
    };
    // Dropping the last byte leaves the final float incomplete, so decoding must hit the end of
    // input.
    auto cut = F32_EXAMPLE;
    cut.pop_back();
    // The rows with an all-ones count expect the same truncation error as a short payload. A huge
    // count read from the payload must therefore end in eof, not in some other failure.
    const Case cases[] = {
        {hex("00000000 00000000 00000000 00000000"), 0, "ok"},
        {hex("00000000 00000000 00000000 00000000"), 1,
         R"x(ZorvelTalkError { why: DeserializationFailed("Tried to deserialize for 1 fields but found 0 columns") })x"},
        {F32_EXAMPLE, 2,
         R"x(ZorvelTalkError { why: DeserializationFailed("Tried to deserialize for 2 fields but found 1 columns") })x"},
        {cut, 1, eof},
        {{}, 0, eof},
        {hex("0000000000000000 0100000000000000 03000000"), 1,
         "ZorvelTalkError { why: DeserializationFailed(\"Custom(\\\"invalid value: integer `3`, expected variant index "
         "0 <= i < 3\\\")\") }"},
        {hex("0000000000000000 0100000000000000 00000000 09000000"), 1,
         "ZorvelTalkError { why: DeserializationFailed(\"Custom(\\\"invalid value: integer `9`, expected variant index "
         "0 <= i < 9\\\")\") }"},
        {hex("0000000000000000 0100000000000000 02000000 0200000000000000 0000000000000000 0500000000000000 6162"), 1,
         R"x(ZorvelTalkError { why: DeserializationFailed("Io(Custom { kind: UnexpectedEof, error: \"\" })") })x"},
        {hex("0000000000000000 0100000000000000 02000000 0100000000000000 0000000000000000"), 1, "ok"},
        {hex("ffffffffffffffff"), 0, eof}, // a huge timestamp count, few bytes
        {hex("0000000000000000 0100000000000000 00000000 00000000 ffffffffffffff1f"), 1, eof},
        {hex("0000000000000000 ffffffffffffffff 00000000"), 1, eof}, // a huge column count
        {hex("0000000000000000 0100000000000000 01000000 0100000000000000 0400000000000000 06000000 0a00000000000000 "
             "00010203040506070809"),
         1,
         R"x(ZorvelTalkError { why: DeserializationFailed("Length is not a multiple of expected entries per element: 10 % 4") })x"},
        {hex("0000000000000000 0100000000000000 01000000 0000000000000000 06000000 0000000000000000"), 1,
         R"x(ZorvelTalkError { why: DeserializationFailed("Tensor cannot have 0 dimensions") })x"},
        // the field count is checked before any tensor's shape
        {hex("0000000000000000 0100000000000000 01000000 0000000000000000 06000000 0000000000000000"), 2,
         R"x(ZorvelTalkError { why: DeserializationFailed("Tried to deserialize for 2 fields but found 1 columns") })x"},
        // a payload that breaks off after a refused tensor fails as a truncated payload
        {hex("0000000000000000 0200000000000000 01000000 0000000000000000 06000000 0000000000000000 00000000"), 2, eof},
    };
    for (const auto& c : cases) {
        // &c - cases is the row's index, so a failure names which row broke.
        SCOPED_TRACE(::testing::Message() << "case " << &c - cases << ", " << c.fields << " fields");
        EXPECT_EQ(error_of(c.payload, c.fields), c.outcome);
    }
}

// One payload is expected to give columns of 3 and 0 elements, so column lengths are independent
// of each other.
TEST(Store, ColumnsOfAnyLengthAndTheFilter) {
    auto payload = hex("0100000000000000 0500000000000000 0200000000000000 "
                       "00000000 06000000 0300000000000000 010203 "
                       "00000000 08000000 0000000000000000");
    auto f = fields(2);
    auto s = AnnotatedDataStore::deserialize(payload, f);
    ASSERT_TRUE(s);
    EXPECT_EQ(std::get<TypedVec>(s->columns[0]).len(), 3u);
    EXPECT_EQ(std::get<TypedVec>(s->columns[1]).len(), 0u);
    // The filter gets each column's index and field, and only the columns it accepts are kept.
    // column_indices records the kept columns' positions in the payload, here just 1.
    auto only_second = AnnotatedDataStore::deserialize_filter(
        payload, f, [](std::size_t i, const transport::Field&) { return i == 1; });
    ASSERT_TRUE(only_second);
    EXPECT_EQ(only_second->column_indices, std::vector<std::uint64_t>{1});
    EXPECT_EQ(only_second->fields, f); // shared, not copied

    // A refused tensor matters only when its column is kept.
    auto with_bad_tensor = hex("0000000000000000 0200000000000000 "
                               "00000000 06000000 0100000000000000 07 "
                               "01000000 0000000000000000 06000000 0000000000000000");
    // Keeping only column 0 lets the decode succeed despite the refused tensor in column 1, while
    // the full decode reports it.
    EXPECT_TRUE(AnnotatedDataStore::deserialize_filter(with_bad_tensor, f,
                                                       [](std::size_t i, const transport::Field&) { return i == 0; }));
    EXPECT_EQ(debug::to_string(AnnotatedDataStore::deserialize(with_bad_tensor, f).error()),
              R"x(ZorvelTalkError { why: DeserializationFailed("Tensor cannot have 0 dimensions") })x");
}

// Freed blocks serve later requests of their size class (powers of two), on any
// thread: a block freed on a thread that then ends comes back to another thread
// within a few requests (its own cache of the class is taken first).
TEST(Buffer, FreedBlocksServeTheirSizeClass) {
    // freed is the size of the block freed on a thread that has ended. asked is the size requested
    // afterwards. reused says whether any of up to 100 requests should get that same block back.
    struct Case {
        std::size_t freed, asked;
        bool reused;
    };
    // Sizes round up to powers of two. 300 and 280 KiB share the 512 KiB class, 100 and 256 bytes
    // share 256, and 257 and 512 share 512, but 513 falls into 1024 and never gets the freed 512.
    const Case cases[] = {
        {300 * 1024, 280 * 1024, true},
        {300 * 1024, 100 * 1024, false}, // would waste most of the block
        {100, 256, true},
        {257, 512, true},
        {512, 513, false},
        {8 * 1024, 5 * 1024, true},
        {16 * 1024, 16 * 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.freed << " bytes freed, " << c.asked << " asked");
        std::byte* freed;
        // The thread ends before any request below, so the block can only come back through memory
        // shared across threads.
        std::thread([&] {
            Buffer b(c.freed);
            freed = b.data();
            std::memset(freed, 1, c.freed); // all of it is the caller's
        }).join();
        std::vector<Buffer> again;
        bool reused = false;
        // Every block stays held in again, so no try gets back a block from this loop. Each try
        // takes a fresh block until the freed one appears or 100 tries pass.
        for (int i = 0; i < 100 && !reused; ++i) {
            again.emplace_back(c.asked);
            reused = again.back().data() == freed;
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again.back().data()) % Buffer::ALIGN, 0u);
            // Writing every asked byte checks that the block really holds the requested size.
            std::memset(again.back().data(), 2, c.asked);
        }
        EXPECT_EQ(reused, c.reused);
    }
}

// Blocks made on one thread and freed on another, in both directions at once:
// each is whole and its own (the writer's pattern survives until it is freed).
TEST(Buffer, BlocksCrossThreadsInBothDirections) {
    // Each thread fills blocks of 256 bytes up to 16 KiB (256 << 0..6) with its own mark. At 300
    // held blocks it checks the first, middle and last byte of each, then frees them on a
    // short-lived thread.
    constexpr int ROUNDS = 20000;
    auto run = [](unsigned char mark) {
        std::vector<Buffer> held;
        for (int i = 0; i < ROUNDS; ++i) {
            const std::size_t bytes = 256u << (i % 7);
            held.emplace_back(bytes);
            std::memset(held.back().data(), mark, bytes);
            if (held.size() == 300) {
                for (auto& b : held)
                    for (std::size_t at : {std::size_t{0}, b.size() / 2, b.size() - 1})
                        ASSERT_EQ(static_cast<unsigned char>(b.data()[at]), mark);
                // freed on the other thread
                std::thread([h = std::move(held)] {}).join();
                // held was moved from, and clear puts it back into a known empty state for the
                // next 300 blocks.
                held.clear();
            }
        }
    };
    // Two different marks mean a block handed to both threads at once would show the other
    // thread's pattern.
    std::thread a(run, 0xA5), b(run, 0x5A);
    a.join();
    b.join();
}

// The columns of a store live in pooled memory too: a vector of them grows and
// is freed like any other.
TEST(Buffer, PooledVectorsGrowAndFree) {
    // 1000 pushes make the vector grow many times. Each column holds i % 7 bytes, so the last one,
    // i = 999, holds 5.
    Columns columns;
    for (int i = 0; i < 1000; ++i)
        columns.emplace_back(ByteBuffers{std::vector<std::uint8_t>(static_cast<std::size_t>(i % 7), 1)});
    EXPECT_EQ(std::get<ByteBuffers>(columns[999]).front().size(), 999u % 7);
    // Moving the vector into a thread that ends frees it and its pooled storage on another thread.
    std::thread([c = std::move(columns)] {}).join();
}

// Decoding from a message's own block: the values stay where they are only when
// each is aligned for its type there and the block costs no more than an arena
// would; otherwise they are copied and the block is left to its owner.
TEST(Store, ValuesStayInTheMessageOnlyWhenAlignedAndNoLarger) {
    struct Case {
        const char* name;
        std::size_t offset;   // of the payload in the block
        std::size_t block;    // bytes of the block
        std::size_t truncate; // bytes cut from the payload's end
        bool in_place;
    };
    // A block of this capacity counts as costing no more than an arena, while 4 × arena does not.
    const std::size_t arena = pooled_capacity(F32_EXAMPLE.size() + 8);
    const Case cases[] = {
        {"aligned", 0, arena, 0, true},
        {"aligned further in", 8, arena, 0, true},
        {"timestamps misaligned", 4, arena, 0, false},
        {"block larger than the arena", 0, 4 * arena, 0, false},
        {"truncated", 0, arena, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer block(c.block);
        const std::size_t size = F32_EXAMPLE.size() - c.truncate;
        auto* at = reinterpret_cast<std::uint8_t*>(block.data()) + c.offset;
        std::memcpy(at, F32_EXAMPLE.data(), size);
        std::byte* const held = block.data();
        // Decoding with &block may take the block over. Decoding the same bytes without a block
        // gives the reference result to compare against.
        auto s = store::DeStore::decode({at, size}, &block);
        auto copied = store::DeStore::decode({at, size});
        ASSERT_EQ(bool(s), bool(copied));
        // When the block is taken its data becomes null. When it is refused, or the decode fails,
        // the block keeps its memory.
        EXPECT_EQ(block.data() == nullptr, c.in_place);
        if (!s) {
            EXPECT_EQ(debug::to_string(s.error()), debug::to_string(copied.error()));
            EXPECT_EQ(block.data(), held);
            continue;
        }
        const auto& v = std::get<TypedVec>(s->columns[0]);
        // In place, the F32 values sit 48 bytes into the payload. When copied, they point
        // elsewhere.
        EXPECT_EQ(reinterpret_cast<std::uint8_t*>(v.data()) - at == 48, c.in_place);
        EXPECT_EQ(v.as<float>()[1], 2.5f);
        EXPECT_EQ(s->timestamps.as<std::uint64_t>()[1], 2000u);
        // The timestamps are 8-byte aligned even for the offset-4 case, because that case copies
        // them.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s->timestamps.data()) % 8, 0u);
        // The store owns what its values point into, whichever it is.
        auto owned = std::move(s->arena).take_buffer();
        // take_buffer yields the memory the values live in. That is the message's own block only
        // when the decode was in place.
        EXPECT_EQ(owned.data() == held, c.in_place);
    }
}
