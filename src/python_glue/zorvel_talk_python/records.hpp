/*
 * Three plain records are described through ZT_RECORD and exposed as Python classes through
 * ClassTraits. Field and Module are built from Python one field at a time (New::Fieldwise).
 * Metadata uses Record's default.
 */
#pragma once
// Python forms of protocol records: Field, Module, Metadata.
#include "pyglue/class.hpp"
#include "zorvel_talk/transport/update.hpp"

namespace zorvel_talk_python {

struct Field {
    std::string urn;
    std::string name;
    std::string units;
    std::string dtype;
};
// The names are listed in the order of the struct's members; this list is what the description,
// and so the Python class, is built from.
ZT_RECORD(Field, (urn, name, units, dtype));

struct Module {
    std::string urn;
    std::string device_urn;
    // rate_us defaults to 0 when not set.
    std::uint32_t rate_us = 0;
    std::vector<Field> fields;
};
ZT_RECORD(Module, (urn, device_urn, rate_us, fields));

struct Metadata {
    std::string urn;
    std::string mime_type;
    std::vector<std::uint8_t> msg;
};
ZT_RECORD(Metadata, (urn, mime_type, msg));

// The transport type as text: Bytes, Number(Float), Tensor(Double, [2, 3]).
std::string dtype_text(const zorvel_talk::transport::field::TransportType& t);

Field from_transport(const zorvel_talk::transport::Field& f);
std::vector<Field> from_transport(const std::vector<zorvel_talk::transport::Field>& fields);
Module from_transport(const zorvel_talk::transport::Module& m, const std::string& device_urn);
Metadata from_transport(zorvel_talk::transport::MetadataUpdate&& m);

} // namespace zorvel_talk_python

template <>
struct pyglue::ClassTraits<zorvel_talk_python::Field> : Record<zorvel_talk_python::Field, New::Fieldwise> {};

template <>
struct pyglue::ClassTraits<zorvel_talk_python::Module> : Record<zorvel_talk_python::Module, New::Fieldwise> {};

// No construction mode is given here, so Metadata takes Record's default.
template <> struct pyglue::ClassTraits<zorvel_talk_python::Metadata> : Record<zorvel_talk_python::Metadata> {};
