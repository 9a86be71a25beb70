#pragma once
// A module's fields: the schema of its data store.
#include "zorvel_talk/urn.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zorvel_talk::transport {

namespace field {
// Element type of a number or tensor field (wire order; differs from the typed vectors).
enum class Dtype { Int64, Uint64, Int32, Uint32, Int16, Uint16, Uint8, Float, Double };
ZT_ENUM(Dtype, Int64, Uint64, Int32, Uint32, Int16, Uint16, Uint8, Float, Double);

ZT_UNIT(Bytes);
struct Number {
    Dtype dtype = Dtype::Int64;
};
ZT_TUPLE(Number, (dtype));
struct Tensor {
    Dtype dtype = Dtype::Int64;
    std::vector<std::uint64_t> shape;
};
ZT_TUPLE(Tensor, (dtype, shape));

// How a field's values travel in the data store.
using TransportType = std::variant<Bytes, Number, Tensor>;
} // namespace field

struct Field {
    FieldUrn urn;
    std::string name;
    std::string units;
    field::TransportType transport;
};
ZT_RECORD(Field, (urn, name, units, transport));

struct Module {
    ModuleUrn urn;
    std::uint32_t rate_us = 0;
    std::vector<Field> fields;
};
ZT_RECORD(Module, (urn, rate_us, fields));

} // namespace zorvel_talk::transport
