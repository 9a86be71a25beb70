// Decodes arbitrary bytes as a JSON command packet.
#include "zorvel_command_common/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static simdjson::dom::parser parser;
    auto decoded = zorvel_command_common::packet::decode_server_message(
        parser, std::string_view(reinterpret_cast<const char*>(data), size));
    if (decoded)
        (void)decoded->get()->index();
    return 0;
}
