/*
 * Decodes a data update's store payload in two stages. DeStore::decode reads a U64 timestamp
 * vector, then a column count, then each column tagged as a vector, a tensor or byte buffers,
 * copying vector and tensor values into one arena sized from the payload. annotate then checks the
 * column count against the field list, drops the columns the Keep callback rejects, turns each
 * remaining column into a vec::Column and records its original position. deserialize is
 * deserialize_filter with a null callback, so it keeps every column, and every failure becomes a
 * DeserializationFailed error carrying a text.
 */
#include "zorvel_talk/store/annotated_store.hpp"

namespace zorvel_talk::store {
namespace {

using wire::Reader;
using wire::WireError;

// Values go straight from the payload into a region of the store's arena, which
// the payload's size bounds (see DeStore::decode), so it never runs out.
bool read_values(Reader& r, vec::ElemType type, vec::TypedVec& out, vec::Arena& arena) {
    std::uint64_t n;
    if (!r.fixed(n))
        return false;
    const std::size_t w = vec::width(type);
    // Dividing the remaining bytes by the width keeps n * w from overflowing; for example, 3 bytes
    // left with w = 4 accept only n = 0.
    if (n > r.remaining() / w) {
        r.skip(r.remaining()); // the values run out: a plain end of input, whatever the stated count
        return r.fail(WireError::Kind::Eof);
    }
    const std::size_t bytes = static_cast<std::size_t>(n) * w;
    std::byte* region = arena.take(bytes);
    if (!region)
        return r.fail(WireError::Kind::Eof); // unreachable: the arena is sized by the payload
    // The copy goes byte by byte because the reader's position has no alignment, while the arena
    // region is 8-byte aligned.
    std::memcpy(region, r.position(), bytes);
    out = vec::TypedVec(type, n, region);
    r.skip(bytes);
    return true;
}

bool read_typed_vec(Reader& r, vec::TypedVec& out, vec::Arena& arena) {
    std::uint32_t tag;
    if (!r.fixed(tag))
        return false;
    // The tag indexes ElemType in wire-tag order, so 5 is F32, and a tag of 9 or more is refused
    // as a bad variant out of 9.
    if (tag >= vec::ELEM_TYPES)
        return r.fail(WireError::bad_variant(tag, vec::ELEM_TYPES));
    return read_values(r, static_cast<vec::ElemType>(tag), out, arena);
}

bool read_column(Reader& r, DeColumn& c, vec::Arena& arena) {
    std::uint32_t tag;
    if (!r.fixed(tag))
        return false;
    // Tag 0 is a vector, tag 1 is a tensor whose shape is read before its values, and tag 2 is
    // byte buffers.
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
        // The reservation is capped so that a huge stated count reserves nothing past the cap, and
        // the loop fails at the first buffer that runs past the end of the input.
        c.buffers.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(n, wire::MAX_RESERVE_BYTES / sizeof(wire::Bytes))));
        for (std::uint64_t i = 0; i < n; ++i) {
            std::span<const std::uint8_t> bytes;
            if (!r.length_prefixed(bytes))
                return false;
            // Byte buffers are copied into vectors of their own, outside the arena.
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

// Consumes the column. A tensor's shape becomes Dims, with zeros dropped and 1 to 7 sizes left,
// and the values must fill whole elements: shape [2, 3] with 12 values gives 2 elements, while 10
// values fail.
Result<vec::Column, std::string> DeColumn::into_column() && {
    switch (kind) {
    case Kind::Vector:
        return vec::Column(values);
    case Kind::Tensor: {
        auto dims = vec::Dims::new_(shape);
        if (!dims)
            return dims.take_error();
        auto t = vec::Tensor::new_(std::move(*dims), values);
        if (!t)
            return t.take_error();
        return vec::Column(std::move(*t));
    }
    case Kind::Bytes:
        return vec::Column(std::move(buffers));
    }
    return err(std::string("unreachable"));
}

Result<DeStore, ZorvelTalkError> DeStore::decode(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    DeStore store;
    // Every value comes from the payload, so the payload's size bounds them all:
    // each vector's count (8 bytes, never copied) outweighs its alignment (at most 7).
    store.arena = vec::Arena(payload.size() + 8);
    std::uint64_t m = 0;
    // The && skips reading the column count m when the timestamps fail.
    bool ok = read_values(r, vec::ElemType::U64, store.timestamps, store.arena) && r.fixed(m);
    if (ok) {
        store.columns.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(m, wire::MAX_RESERVE_BYTES / sizeof(DeColumn))));
        for (std::uint64_t i = 0; ok && i < m; ++i)
            ok = read_column(r, store.columns.emplace_back(), store.arena);
    }
    if (!ok)
        return failed(debug::to_string(*r.error()));
    return store;
}

Result<AnnotatedDataStore, ZorvelTalkError> AnnotatedDataStore::deserialize(std::span<const std::uint8_t> payload,
                                                                            std::shared_ptr<const FieldList> fields) {
    return deserialize_filter(payload, std::move(fields), nullptr);
}

Result<AnnotatedDataStore, ZorvelTalkError>
AnnotatedDataStore::deserialize_filter(std::span<const std::uint8_t> payload, std::shared_ptr<const FieldList> fields,
                                       const Keep& keep) {
    auto wire = DeStore::decode(payload);
    if (!wire)
        return wire.take_error();
    return annotate(std::move(*wire), std::move(fields), keep);
}

Result<AnnotatedDataStore, ZorvelTalkError>
AnnotatedDataStore::annotate(DeStore&& wire, std::shared_ptr<const FieldList> fields, const Keep& keep) {
    // Columns and fields are counted before any filtering, so 3 fields with 2 columns fail and the
    // message names both counts.
    if (fields->size() != wire.columns.size())
        return failed("Tried to deserialize for " + std::to_string(fields->size()) + " fields but found " +
                      std::to_string(wire.columns.size()) + " columns");
    AnnotatedDataStore store;
    store.columns.reserve(wire.columns.size());
    store.column_indices.reserve(wire.columns.size());
    for (std::size_t i = 0; i < wire.columns.size(); ++i) {
        // A null keep keeps every column, and a rejected column is skipped before conversion, so
        // its tensor shape is never checked.
        if (keep && !keep(i, (*fields)[i]))
            continue;
        auto column = std::move(wire.columns[i]).into_column();
        if (!column)
            return failed(std::move(column.error()));
        // column_indices[j] is the field position of columns[j]; keeping positions 0 and 2 of
        // three gives {0, 2}.
        store.column_indices.push_back(i);
        store.columns.push_back(std::move(*column));
    }
    // The moved arena keeps the same block, so the timestamp and column views still point into it.
    store.arena = std::move(wire.arena);
    store.timestamps = wire.timestamps;
    store.fields = std::move(fields);
    return store;
}

} // namespace zorvel_talk::store
