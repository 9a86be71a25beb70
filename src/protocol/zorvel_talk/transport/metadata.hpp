#pragma once
// Metadata records: media types and the extra information of USB metadata.
#include "zorvel_talk/wire.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace zorvel_talk::transport {

// A media type ("type/subtype; name=value"), held as the text it was parsed from.
class MediaType {
  public:
    MediaType() = default;
    // Parses RFC 6838 syntax; the error is the parser's message.
    static Result<MediaType, std::string> parse(std::string text);
    const std::string& text() const { return text_; }
    std::string_view type() const { return std::string_view(text_).substr(0, slash_); }
    std::string_view subtype() const { return std::string_view(text_).substr(slash_ + 1, subtype_len_); }

  private:
    std::string text_;
    std::size_t slash_ = 0;
    std::size_t subtype_len_ = 0;
};
void debug_render(std::string& out, const MediaType& m);
std::size_t wire_size(const MediaType& m);
void wire_write(wire::Bytes& out, const MediaType& m);
bool wire_read(wire::Reader& r, MediaType& m);

namespace metadata {
struct Value {
    double value = 0;
};
ZT_TUPLE(Value, (value));
struct SourceCommand {
    std::uint64_t source_id = 0;
    std::string cmd;
};
ZT_TUPLE(SourceCommand, (source_id, cmd));
ZT_NEWTYPE(Reason, std::string, reason);

using AdditionalInfo = std::variant<Value, SourceCommand, Reason>;

// A USB metadata message.
struct UsbMetaMsg {
    std::string state;
    std::optional<AdditionalInfo> additional;
};
ZT_RECORD(UsbMetaMsg, (state, additional));

// The information as a map of texts.
std::map<std::string, std::string> to_map(const AdditionalInfo& info);
// A number in its shortest round-trip text, without exponent ("0.5", "2", "NaN", "-inf").
std::string number_text(double v);
} // namespace metadata

} // namespace zorvel_talk::transport
