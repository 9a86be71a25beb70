#pragma once
// The encoded batch of samples inside a data update, and its decoding against
// a subscription's field list.
#include "zorvel_talk/error.hpp"
#include "zorvel_talk/transport/field.hpp"
#include "zorvel_talk/vec.hpp"
#include "zorvel_talk/wire.hpp"

#include <functional>
#include <memory>

namespace zorvel_talk::store {

using FieldList = std::vector<transport::Field>;

// The wire form of a store, decoded straight from the payload into one arena
// (the only copy of the values), not yet matched with a field list.
struct DeStore {
    vec::Arena arena;         // holds the timestamps and the values of the vector and tensor columns
    vec::TypedVec timestamps; // U64
    vec::Columns columns;
    // Tensor columns whose shape or length was refused, by position, with the
    // reason (each stands as a placeholder): reported only once the columns have
    // matched the field list, and only for a column that is kept.
    std::vector<std::pair<std::size_t, std::string>> refused;

    // With `message`, the block the payload lies in: when the values are aligned
    // for their types where they are and the block is no larger than the arena a
    // copy would take, they stay in it and the store takes the block (`*message`
    // is left empty). Otherwise they are copied and `*message` is untouched.
    static Result<DeStore, ZorvelTalkError> decode(std::span<const std::uint8_t> payload,
                                                   vec::Buffer* message = nullptr);
};

// A decoded store. It owns its values (in its arena) and shares the field list
// it was decoded against.
struct AnnotatedDataStore {
    vec::Arena arena;
    vec::TypedVec timestamps; // U64
    std::vector<std::uint64_t> column_indices;
    vec::Columns columns;
    std::shared_ptr<const FieldList> fields;

    static Result<AnnotatedDataStore, ZorvelTalkError> deserialize(std::span<const std::uint8_t> payload,
                                                                   std::shared_ptr<const FieldList> fields);

    // The second half of the decoding, for a payload already decoded by DeStore::decode.
    static Result<AnnotatedDataStore, ZorvelTalkError> annotate(DeStore&& wire,
                                                                std::shared_ptr<const FieldList> fields);

    // Keeps only the columns `keep` accepts; a refused column that is not kept is no error.
    // Not on the data path: for tools and tests.
    using Keep = std::function<bool(std::size_t position, const transport::Field& field)>;
    static Result<AnnotatedDataStore, ZorvelTalkError> deserialize_filter(std::span<const std::uint8_t> payload,
                                                                          std::shared_ptr<const FieldList> fields,
                                                                          const Keep& keep);
};

} // namespace zorvel_talk::store
