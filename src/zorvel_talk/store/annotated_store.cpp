#include "zorvel_talk/store/annotated_store.hpp"

namespace zorvel_talk::store {
namespace {

using wire::Reader;
using wire::WireError;

// One wire column, decoded: values go straight from the payload into their own buffer.
struct DeColumn {
    enum class Kind { Vector, Tensor, Bytes } kind = Kind::Vector;
    vec::TypedVec values;
    std::vector<std::uint64_t> shape;
    vec::ByteBuffers buffers;

    Result<vec::Column, std::string> into_column() && {
        switch (kind) {
        case Kind::Vector:
            return vec::Column(std::move(values));
        case Kind::Tensor: {
            auto dims = vec::Dims::new_(shape);
            if (!dims)
                return dims.take_error();
            auto t = vec::Tensor::new_(std::move(*dims), std::move(values));
            if (!t)
                return t.take_error();
            return vec::Column(std::move(*t));
        }
        case Kind::Bytes:
            return vec::Column(std::move(buffers));
        }
        return err(std::string("unreachable"));
    }
};

// Values go straight from the payload into a region of the store's arena
// (their own buffer if the arena is full).
bool read_values(Reader& r, vec::ElemType type, vec::TypedVec& out, vec::Arena& arena) {
    std::uint64_t n;
    if (!r.fixed(n))
        return false;
    const std::size_t w = vec::width(type);
    if (n > r.remaining() / w) {
        r.skip(r.remaining()); // the values run out: a plain end of input, whatever the stated count
        return r.fail(WireError::Kind::Eof);
    }
    const std::size_t bytes = static_cast<std::size_t>(n) * w;
    if (std::byte* region = arena.take(bytes))
        out = vec::TypedVec::view(type, n, region);
    else
        out = vec::TypedVec(type, n);
    std::memcpy(out.data(), r.position(), bytes);
    r.skip(bytes);
    return true;
}

bool read_typed_vec(Reader& r, vec::TypedVec& out, vec::Arena& arena) {
    std::uint32_t tag;
    if (!r.fixed(tag))
        return false;
    if (tag >= vec::ELEM_TYPES)
        return r.fail(WireError::bad_variant(tag, vec::ELEM_TYPES));
    return read_values(r, static_cast<vec::ElemType>(tag), out, arena);
}

bool read_column(Reader& r, DeColumn& c, vec::Arena& arena) {
    std::uint32_t tag;
    if (!r.fixed(tag))
        return false;
    switch (tag) {
    case 0:
        c.kind = DeColumn::Kind::Vector;
        return read_typed_vec(r, c.values, arena);
    case 1:
        c.kind = DeColumn::Kind::Tensor;
        return wire::read(r, c.shape) && read_typed_vec(r, c.values, arena);
    case 2: {
        c.kind = DeColumn::Kind::Bytes;
        std::uint64_t n;
        if (!r.fixed(n))
            return false;
        c.buffers.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(n, wire::MAX_RESERVE_BYTES / sizeof(wire::Bytes))));
        for (std::uint64_t i = 0; i < n; ++i) {
            std::span<const std::uint8_t> bytes;
            if (!r.length_prefixed(bytes))
                return false;
            c.buffers.emplace_back(bytes.begin(), bytes.end());
        }
        return true;
    }
    default:
        return r.fail(WireError::bad_variant(tag, 3));
    }
}

Err<ZorvelTalkError> failed(std::string text) {
    return {ZorvelTalkError{why::DeserializationFailed{std::move(text)}}};
}

} // namespace

Result<AnnotatedDataStore, ZorvelTalkError> AnnotatedDataStore::deserialize(std::span<const std::uint8_t> payload,
                                                                            std::span<const transport::Field> fields) {
    return deserialize_filter(payload, fields, nullptr);
}

Result<AnnotatedDataStore, ZorvelTalkError>
AnnotatedDataStore::deserialize_filter(std::span<const std::uint8_t> payload, std::span<const transport::Field> fields,
                                       const Keep& keep) {
    Reader r(payload);
    AnnotatedDataStore store;
    // Every value comes from the payload, so the payload's size bounds them all:
    // each vector's count (8 bytes, never copied) outweighs its alignment (at most 7).
    store.arena = vec::Arena(payload.size() + 8);
    std::uint64_t m = 0;
    std::vector<DeColumn> wire_columns;
    bool ok = read_values(r, vec::ElemType::U64, store.timestamps, store.arena) && r.fixed(m);
    if (ok) {
        wire_columns.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(m, wire::MAX_RESERVE_BYTES / sizeof(DeColumn))));
        for (std::uint64_t i = 0; ok && i < m; ++i)
            ok = read_column(r, wire_columns.emplace_back(), store.arena);
    }
    if (!ok)
        return failed(debug::to_string(*r.error()));
    if (fields.size() != wire_columns.size())
        return failed("Tried to deserialize for " + std::to_string(fields.size()) + " fields but found " +
                      std::to_string(wire_columns.size()) + " columns");
    store.columns.reserve(wire_columns.size());
    for (std::size_t i = 0; i < wire_columns.size(); ++i) {
        if (keep && !keep(i, fields[i]))
            continue;
        auto column = std::move(wire_columns[i]).into_column();
        if (!column)
            return failed(std::move(column.error()));
        store.column_indices.push_back(i);
        store.columns.push_back(std::move(*column));
    }
    store.fields = fields;
    return store;
}

} // namespace zorvel_talk::store
