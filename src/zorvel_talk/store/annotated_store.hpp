#pragma once
// The encoded batch of samples inside a data update, and its decoding against
// a subscription's field list.
#include "zorvel_talk/error.hpp"
#include "zorvel_talk/transport/field.hpp"
#include "zorvel_talk/vec.hpp"
#include "zorvel_talk/wire.hpp"

#include <functional>

namespace zorvel_talk::store {

// A decoded store. It refers to the field list it was decoded against, which must outlive it.
struct AnnotatedDataStore {
    vec::Arena arena;         // holds the timestamps and the values of the vector and tensor columns
    vec::TypedVec timestamps; // U64
    std::vector<std::uint64_t> column_indices;
    std::vector<vec::Column> columns;
    std::span<const transport::Field> fields;

    static Result<AnnotatedDataStore, ZorvelTalkError> deserialize(std::span<const std::uint8_t> payload,
                                                                   std::span<const transport::Field> fields);

    using Keep = std::function<bool(std::size_t position, const transport::Field& field)>;
    static Result<AnnotatedDataStore, ZorvelTalkError> deserialize_filter(std::span<const std::uint8_t> payload,
                                                                          std::span<const transport::Field> fields,
                                                                          const Keep& keep);
};

} // namespace zorvel_talk::store
