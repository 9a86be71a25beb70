#include "zorvel_talk/store/annotated_store.hpp"

#include <numeric>

namespace zorvel_talk::store {
namespace {

using wire::Reader;
using wire::WireError;

// Where a store's values go: copied into a region of its arena, which the
// payload's size bounds (see DeStore::decode), so it never runs out; or, with no
// arena, left where they are in the payload, which only works when they are
// aligned for their type.
bool read_values(Reader& r, vec::ElemType type, vec::TypedVec& out, vec::Arena* arena) {
    std::uint64_t n;
    if (!r.fixed(n))
        return false;
    const std::size_t w = vec::width(type);
    if (n > r.remaining() / w) {
        r.skip(r.remaining()); // the values run out: a plain end of input, whatever the stated count
        return r.fail(WireError::Kind::Eof);
    }
    const std::size_t bytes = static_cast<std::size_t>(n) * w;
    std::byte* region;
    if (arena) {
        region = arena->take(bytes);
        if (!region)
            return r.fail(WireError::Kind::Eof); // unreachable: the arena is sized by the payload
        std::memcpy(region, r.position(), bytes);
    } else {
        if (reinterpret_cast<std::uintptr_t>(r.position()) % w != 0)
            return r.fail(WireError::Kind::Custom); // not in place: the caller copies instead
        region = reinterpret_cast<std::byte*>(const_cast<std::uint8_t*>(r.position()));
    }
    out = vec::TypedVec(type, n, region);
    r.skip(bytes);
    return true;
}

bool read_typed_vec(Reader& r, vec::TypedVec& out, vec::Arena* arena) {
    std::uint32_t tag;
    if (!r.fixed(tag))
        return false;
    if (tag >= vec::ELEM_TYPES)
        return r.fail(WireError::bad_variant(tag, vec::ELEM_TYPES));
    return read_values(r, static_cast<vec::ElemType>(tag), out, arena);
}

// Appends one wire column to the store as the column it stands for. A tensor
// whose shape or length is refused leaves a placeholder and its reason: the
// reason counts only after the whole payload has decoded and matched its fields.
bool read_column(Reader& r, DeStore& store, vec::Arena* arena) {
    std::uint32_t tag;
    if (!r.fixed(tag))
        return false;
    switch (tag) {
    // Columns are made in place: copying one just written piece by piece would
    // wait for those writes to land. A column left half read by a failure goes
    // with the store, which a failed decoding drops.
    case 0:
        return read_typed_vec(r, std::get<vec::TypedVec>(store.columns.emplace_back(std::in_place_type<vec::TypedVec>)),
                              arena);
    case 1: {
        // The shape's zeros are left out, and only whether more than Dims::MAX
        // sizes remain matters beyond them: no allocation per tensor.
        std::array<std::uint64_t, vec::Dims::MAX + 1> kept;
        std::size_t n_kept = 0;
        std::uint64_t n;
        if (!r.fixed(n))
            return false;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t s;
            if (!r.fixed(s))
                return false;
            if (s != 0 && n_kept < kept.size())
                kept[n_kept++] = s;
        }
        auto& column = store.columns.emplace_back(std::in_place_type<vec::Tensor>);
        auto& tensor = std::get<vec::Tensor>(column);
        if (!read_typed_vec(r, tensor.data(), arena))
            return false;
        if (auto why = tensor.reshape({kept.data(), n_kept})) {
            store.refused.emplace_back(store.columns.size() - 1, std::move(*why));
            column = vec::ByteBuffers{};
        }
        return true;
    }
    case 2: {
        std::uint64_t n;
        if (!r.fixed(n))
            return false;
        vec::ByteBuffers buffers;
        buffers.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(n, wire::MAX_RESERVE_BYTES / sizeof(wire::Bytes))));
        for (std::uint64_t i = 0; i < n; ++i) {
            std::span<const std::uint8_t> bytes;
            if (!r.length_prefixed(bytes))
                return false;
            buffers.emplace_back(bytes.begin(), bytes.end());
        }
        store.columns.emplace_back(std::move(buffers));
        return true;
    }
    default:
        return r.fail(WireError::bad_variant(tag, 3));
    }
}

Err<ZorvelTalkError> failed(std::string text) {
    return {ZorvelTalkError{why::DeserializationFailed{std::move(text)}}};
}

// Decodes the whole payload; values go where read_values puts them.
std::optional<WireError> decode_into(std::span<const std::uint8_t> payload, DeStore& store, vec::Arena* arena) {
    Reader r(payload);
    std::uint64_t m = 0;
    bool ok = read_values(r, vec::ElemType::U64, store.timestamps, arena) && r.fixed(m);
    if (ok) {
        store.columns.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(m, wire::MAX_RESERVE_BYTES / sizeof(vec::Column))));
        for (std::uint64_t i = 0; ok && i < m; ++i)
            ok = read_column(r, store, arena);
    }
    if (!ok)
        return *r.error();
    return std::nullopt;
}

} // namespace

Result<DeStore, ZorvelTalkError> DeStore::decode(std::span<const std::uint8_t> payload, vec::Buffer* message) {
    // Every value comes from the payload, so the payload's size bounds them all:
    // each vector's count (8 bytes, never copied) outweighs its alignment (at most 7).
    const std::size_t arena_bytes = payload.size() + 8;
    if (message && message->data() && message->size() == vec::pooled_capacity(arena_bytes)) {
        // Taking the message costs no more memory than the arena would.
        DeStore store;
        if (!decode_into(payload, store, nullptr)) {
            store.arena = vec::Arena(std::move(*message));
            return store;
        }
    }
    DeStore store;
    store.arena = vec::Arena(arena_bytes);
    if (auto error = decode_into(payload, store, &store.arena))
        return failed(debug::to_string(*error));
    return store;
}

Result<AnnotatedDataStore, ZorvelTalkError> AnnotatedDataStore::deserialize(std::span<const std::uint8_t> payload,
                                                                            std::shared_ptr<const FieldList> fields) {
    auto wire = DeStore::decode(payload);
    if (!wire)
        return wire.take_error();
    return annotate(std::move(*wire), std::move(fields));
}

Result<AnnotatedDataStore, ZorvelTalkError>
AnnotatedDataStore::deserialize_filter(std::span<const std::uint8_t> payload, std::shared_ptr<const FieldList> fields,
                                       const Keep& keep) {
    auto wire = DeStore::decode(payload);
    if (!wire)
        return wire.take_error();
    // A refused column that is not kept is no error.
    if (fields->size() == wire->columns.size())
        std::erase_if(wire->refused, [&](const auto& r) { return !keep(r.first, (*fields)[r.first]); });
    auto store = annotate(std::move(*wire), std::move(fields));
    if (!store)
        return store;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < store->columns.size(); ++i) {
        if (!keep(i, (*store->fields)[i]))
            continue;
        store->column_indices[kept] = i;
        if (kept != i)
            store->columns[kept] = std::move(store->columns[i]);
        ++kept;
    }
    store->column_indices.resize(kept);
    store->columns.erase(store->columns.begin() + static_cast<std::ptrdiff_t>(kept), store->columns.end());
    return store;
}

Result<AnnotatedDataStore, ZorvelTalkError> AnnotatedDataStore::annotate(DeStore&& wire,
                                                                         std::shared_ptr<const FieldList> fields) {
    if (fields->size() != wire.columns.size())
        return failed("Tried to deserialize for " + std::to_string(fields->size()) + " fields but found " +
                      std::to_string(wire.columns.size()) + " columns");
    if (!wire.refused.empty())
        return failed(std::move(wire.refused.front().second));
    AnnotatedDataStore store;
    store.column_indices.resize(wire.columns.size());
    std::iota(store.column_indices.begin(), store.column_indices.end(), std::uint64_t{0});
    store.columns = std::move(wire.columns);
    store.arena = std::move(wire.arena);
    store.timestamps = wire.timestamps;
    store.fields = std::move(fields);
    return store;
}

} // namespace zorvel_talk::store
