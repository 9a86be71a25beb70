/*
 * Declares the Python-facing copies of the protocol records Field, Module and Metadata, which are
 * plain structs of strings, a rate, nested fields or bytes. The from_transport overloads build
 * them from transport types, and each pyglue::ClassTraits specialization exposes every member to
 * Python as a named property. Field and Module also get a construct hook that takes four named
 * arguments and builds the struct, while Metadata's traits list properties only.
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
    // This holds the transport type as dtype_text renders it, for example Number(Float).
    std::string dtype;
};
ZT_RECORD(Field, (urn, name, units, dtype));

struct Module {
    std::string urn;
    std::string device_urn;
    // The member defaults to zero.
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
// device_urn is passed separately from m and is stored in Module::device_urn.
Module from_transport(const zorvel_talk::transport::Module& m, const std::string& device_urn);
// Takes the update as an rvalue, so the caller gives it up.
Metadata from_transport(zorvel_talk::transport::MetadataUpdate&& m);

} // namespace zorvel_talk_python

template <> struct pyglue::ClassTraits<zorvel_talk_python::Field> {
    using F = zorvel_talk_python::Field;
    static constexpr const char* name = "Field";
    // The property names match the constructor's argument names.
    static constexpr std::array properties{prop<&F::urn>("urn"), prop<&F::name>("name"), prop<&F::units>("units"),
                                           prop<&F::dtype>("dtype")};
    static PyObject* construct(const ArgView& args) {
        // The argument names and the lambda's parameters both follow F's member order, so the
        // lambda can aggregate-initialize F directly.
        return construct_with<F, std::string, std::string, std::string, std::string>(
            args, {"urn", "name", "units", "dtype"}, [](std::string u, std::string n, std::string un, std::string d) {
                return F{std::move(u), std::move(n), std::move(un), std::move(d)};
            });
    }
};

template <> struct pyglue::ClassTraits<zorvel_talk_python::Module> {
    using M = zorvel_talk_python::Module;
    static constexpr const char* name = "Module";
    static constexpr std::array properties{prop<&M::urn>("urn"), prop<&M::device_urn>("device_urn"),
                                           prop<&M::rate_us>("rate_us"), prop<&M::fields>("fields")};
    static PyObject* construct(const ArgView& args) {
        // The template arguments list each member's type in member order, with rate_us as
        // std::uint32_t and fields as a vector of the Python Field.
        return construct_with<M, std::string, std::string, std::uint32_t, std::vector<zorvel_talk_python::Field>>(
            args, {"urn", "device_urn", "rate_us", "fields"},
            [](std::string u, std::string d, std::uint32_t r, std::vector<zorvel_talk_python::Field> f) {
                return M{std::move(u), std::move(d), r, std::move(f)};
            });
    }
};

template <> struct pyglue::ClassTraits<zorvel_talk_python::Metadata> {
    using M = zorvel_talk_python::Metadata;
    static constexpr const char* name = "Metadata";
    static constexpr std::array properties{prop<&M::urn>("urn"), prop<&M::mime_type>("mime_type"),
                                           prop<&M::msg>("msg")};
};
