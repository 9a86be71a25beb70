/*
 * Transport records are turned into plain Python-facing records. URNs are copied as text, and each
 * field's transport type is rendered as text. The module's device URN comes from the caller. The
 * metadata message bytes are moved out of the update, not copied.
 */
#include "zorvel_talk_python/records.hpp"

namespace zorvel_talk_python {
namespace ts = zorvel_talk::transport;

std::string dtype_text(const ts::field::TransportType& t) {
    return zorvel_talk::debug::to_string(t);
}

Field from_transport(const ts::Field& f) {
    return Field{f.urn.text(), f.name, f.units, dtype_text(f.transport)};
}

std::vector<Field> from_transport(const std::vector<ts::Field>& fields) {
    std::vector<Field> out;
    out.reserve(fields.size());
    for (const auto& f : fields)
        out.push_back(from_transport(f));
    return out;
}

Module from_transport(const ts::Module& m, const std::string& device_urn) {
    return Module{m.urn.text(), device_urn, m.rate_us, from_transport(m.fields)};
}

Metadata from_transport(ts::MetadataUpdate&& m) {
    return Metadata{m.urn.text(), m.mime_type.text(), std::move(m.msg)};
}

} // namespace zorvel_talk_python
