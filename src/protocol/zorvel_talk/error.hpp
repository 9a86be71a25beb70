/*
 * Declares the library's error: a record holding a variant of failure kinds. Most kinds carry one
 * text, ConnectionMessages carries a list of texts, and the unit kinds carry nothing. It renders
 * through the debug notation, e.g. ZorvelTalkError { why: NoSuchModule("m") }.
 */
#pragma once
// The protocol library's error value.
#include "zorvel_talk/describe.hpp"

#include <string>
#include <variant>
#include <vector>

namespace zorvel_talk {

namespace why {
ZT_UNIT(Internal);
ZT_NEWTYPE(DeserializationFailed, std::string, text);
ZT_NEWTYPE(InvalidUrn, std::string, text);
ZT_NEWTYPE(FieldsDoNotMatch, std::string, text);
// Renders its texts as a list, e.g. ConnectionMessages(["a", "b"]).
ZT_NEWTYPE(ConnectionMessages, std::vector<std::string>, texts);
ZT_NEWTYPE(FieldValidationFailed, std::string, text);
ZT_NEWTYPE(NoSuchModule, std::string, text);
ZT_NEWTYPE(ProcessorMappingToSameModule, std::string, text);
ZT_NEWTYPE(NoDecoderForMessage, std::string, text);
ZT_UNIT(NoEncoderForMessage);
ZT_UNIT(ThreadTerminated);
ZT_UNIT(Unknown);
} // namespace why

// The kind of failure; the alternative's position is the kind's index.
using Why = std::variant<why::Internal, why::DeserializationFailed, why::InvalidUrn, why::FieldsDoNotMatch,
                         why::ConnectionMessages, why::FieldValidationFailed, why::NoSuchModule,
                         why::ProcessorMappingToSameModule, why::NoDecoderForMessage, why::NoEncoderForMessage,
                         why::ThreadTerminated, why::Unknown>;

struct ZorvelTalkError {
    Why why;
};
ZT_RECORD(ZorvelTalkError, (why));

} // namespace zorvel_talk
