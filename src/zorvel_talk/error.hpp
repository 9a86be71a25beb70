/*
 * Defines the protocol library's error value: ZorvelTalkError holds one Why, a variant of twelve
 * failure kinds. Seven kinds carry one text, ConnectionMessages carries a list of texts, and four
 * carry nothing. Each struct is followed by a ZT_TUPLE or ZT_RECORD line that names its fields.
 */
#pragma once
// The protocol library's error value.
#include "zorvel_talk/describe.hpp"

#include <string>
#include <variant>
#include <vector>

namespace zorvel_talk {

namespace why {
// The kinds with no fields carry nothing but their position in Why, so ZT_TUPLE is given an empty
// field list for them.
struct Internal {};
ZT_TUPLE(Internal, ());
struct DeserializationFailed {
    std::string text;
};
ZT_TUPLE(DeserializationFailed, (text));
struct InvalidUrn {
    std::string text;
};
ZT_TUPLE(InvalidUrn, (text));
struct FieldsDoNotMatch {
    std::string text;
};
ZT_TUPLE(FieldsDoNotMatch, (text));
// This is the only kind that holds several texts, and it keeps them in a vector rather than one
// string.
struct ConnectionMessages {
    std::vector<std::string> texts;
};
ZT_TUPLE(ConnectionMessages, (texts));
struct FieldValidationFailed {
    std::string text;
};
ZT_TUPLE(FieldValidationFailed, (text));
struct NoSuchModule {
    std::string text;
};
ZT_TUPLE(NoSuchModule, (text));
struct ProcessorMappingToSameModule {
    std::string text;
};
ZT_TUPLE(ProcessorMappingToSameModule, (text));
struct NoDecoderForMessage {
    std::string text;
};
ZT_TUPLE(NoDecoderForMessage, (text));
struct NoEncoderForMessage {};
ZT_TUPLE(NoEncoderForMessage, ());
struct ThreadTerminated {};
ZT_TUPLE(ThreadTerminated, ());
struct Unknown {};
ZT_TUPLE(Unknown, ());
} // namespace why

// The kind of failure; the alternative's position is the kind's index.
using Why = std::variant<why::Internal, why::DeserializationFailed, why::InvalidUrn, why::FieldsDoNotMatch,
                         why::ConnectionMessages, why::FieldValidationFailed, why::NoSuchModule,
                         why::ProcessorMappingToSameModule, why::NoDecoderForMessage, why::NoEncoderForMessage,
                         why::ThreadTerminated, why::Unknown>;

// The kind is the error's only field; the store decoder fills it with DeserializationFailed and a
// text.
struct ZorvelTalkError {
    Why why;
};
ZT_RECORD(ZorvelTalkError, (why));

} // namespace zorvel_talk
