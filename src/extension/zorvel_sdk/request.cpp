/*
 * Converts the Python-side Request into a transport request and wraps it in a ClientMessage for
 * the WebSocket. method_lookup matches a method name case-insensitively against the RequestType
 * names, and the Request constructor calls it, so every constructed Request holds a valid type.
 * into_zt_request maps that type to the transport enum by name, then builds the body from
 * whichever of urn, sub and meta is set, checked in that order. from_sub and from_meta convert in
 * the opposite direction, giving URNs back as text. text_message and request_message produce Text
 * and Binary frames.
 */
#include "zorvel_sdk/request.hpp"

namespace zorvel_sdk {
namespace ts = zorvel_talk::transport;
using pyglue::ErrorKind;
using pyglue::fail;

namespace {

// Each request type becomes the transport type of the same name.
ts::request::Type transport_type(RequestType t) {
    namespace d = zorvel_talk::describe;
    // Linear search by name: the transport value whose enum name equals t's name is returned.
    for (std::size_t i = 0; i < d::enum_count<ts::request::Type>; ++i)
        if (d::enum_name(d::enum_at<ts::request::Type>(i)) == d::enum_name(t))
            return d::enum_at<ts::request::Type>(i);
    // Reached only if no transport value shares t's name.
    return ts::request::Type::Leave; // every request type has a transport namesake
}

const char* const MISSING_VALUE = "a required value was missing";

pyglue::PyResult<ts::request::Body> body_of(Request& r) {
    // urn takes precedence over sub, and sub over meta; only the first one that is set becomes the
    // body.
    if (r.urn) {
        auto urn = zorvel_talk::ZorvelUrn::new_(*r.urn);
        if (!urn)
            return fail(ErrorKind::InternalFailure, "Invalid URN: InvalidUrn");
        return ts::request::Body(ts::request::Urn{std::move(*urn)});
    }
    if (r.sub) {
        auto module = zorvel_talk::ModuleUrn::from_string(r.sub->urn);
        if (!module)
            return fail(ErrorKind::InternalFailure, "subscription urn " + r.sub->urn + " not a valid module urn");
        // field_urns starts empty and is filled below; a single invalid field URN fails the whole
        // request with MISSING_VALUE.
        ts::Subscription sub{std::move(*module), r.sub->rate_us, {}, r.sub->pre_subscribe};
        sub.field_urns.reserve(r.sub->field_urns.size());
        for (const std::string& f : r.sub->field_urns) {
            auto field = zorvel_talk::FieldUrn::from_string(f);
            if (!field)
                return fail(ErrorKind::InternalFailure, MISSING_VALUE);
            sub.field_urns.push_back(std::move(*field));
        }
        return ts::request::Body(ts::request::Sub{std::move(sub)});
    }
    // Reached only when urn and sub are both empty; into_zt_request calls body_of only if at least
    // one of the three is set, so meta is set here.
    auto module = zorvel_talk::ModuleUrn::from_string(r.meta->urn);
    if (!module)
        return fail(ErrorKind::InternalFailure, MISSING_VALUE);
    return ts::request::Body(ts::request::Meta{ts::MetadataSubscription{std::move(*module)}});
}

} // namespace

pyglue::PyResult<RequestType> method_lookup(const std::string& text) {
    // Only ASCII A to Z are lowered, so "SubScribe" becomes "subscribe" and matches a type named
    // "Subscribe".
    auto lower = [](std::string_view in) {
        std::string out(in);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    const std::string wanted = lower(text);
    for (std::size_t i = 0; i < zorvel_talk::describe::enum_count<RequestType>; ++i) {
        const auto t = zorvel_talk::describe::enum_at<RequestType>(i);
        if (lower(zorvel_talk::describe::enum_name(t)) == wanted)
            return t;
    }
    // The unmatched text is quoted in the error so that empty or space-padded input is visible.
    return fail(ErrorKind::ValueError, "Unknown method: " + zorvel_talk::debug::quoted(text));
}

pyglue::PyResult<ts::Request> into_zt_request(Request request) {
    // The body starts empty; a request with none of urn, sub or meta is sent without one.
    ts::Request out{std::move(request.request_id), transport_type(request.method), std::nullopt};
    if (request.urn || request.sub || request.meta) {
        auto body = body_of(request);
        if (!body)
            return body.take_error();
        out.body = std::move(*body);
    }
    return out;
}

Subscription from_sub(const ts::Subscription& sub) {
    // Reverses body_of's subscription branch, turning each URN back into its text.
    Subscription out{sub.urn.text(), sub.rate_us, {}, sub.pre_subscribe};
    out.field_urns.reserve(sub.field_urns.size());
    for (const auto& f : sub.field_urns)
        out.field_urns.push_back(f.text());
    return out;
}

// Every metadata subscription's module URN goes into field_urns of an otherwise default
// Subscription: two metadata subscriptions give two entries, and the urn field stays at its
// default.
Subscription from_meta(const std::vector<ts::MetadataSubscription>& metas) {
    Subscription out{};
    out.field_urns.reserve(metas.size());
    for (const auto& m : metas)
        out.field_urns.push_back(m.urn.text());
    return out;
}

ClientMessage text_message(std::string msg) {
    // Sent as a Text frame holding the string unchanged.
    return ClientMessage{WsMessage(ws_message::Text{std::move(msg)})};
}

pyglue::PyResult<ClientMessage> request_message(Request msg) {
    auto zt = into_zt_request(std::move(msg));
    if (!zt)
        return zt.take_error();
    // Sent as a Binary frame holding the transport request; a conversion error is returned before
    // any message is built.
    return ClientMessage{WsMessage(ws_message::Binary{zorvel_talk::client_message::Request{std::move(*zt)}})};
}

} // namespace zorvel_sdk

PyObject* pyglue::ClassTraits<zorvel_sdk::Request>::construct(const ArgView& args) {
    using namespace zorvel_sdk;
    // Positional and keyword arguments follow this name order; the method is resolved before
    // construction, so an unknown method raises ValueError and no Request is created.
    return construct_with<Request, std::vector<std::uint8_t>, std::string, std::optional<std::string>,
                          std::optional<Subscription>, std::optional<MetadataSubscription>>(
        args, {"request_id", "method", "urn", "sub", "meta"},
        [](std::vector<std::uint8_t> id, std::string method, std::optional<std::string> urn,
           std::optional<Subscription> sub, std::optional<MetadataSubscription> meta) -> PyResult<Request> {
            auto type = method_lookup(method);
            if (!type)
                return type.take_error();
            return Request{std::move(id), *type, std::move(urn), std::move(sub), std::move(meta)};
        });
}
