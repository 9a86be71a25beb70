// Decodes arbitrary bytes as a server Update and as a client message; whatever
// decodes must encode back to bytes that decode to the same value.
#include "zorvel_talk/prelude.hpp"

#include <cstdlib>

using namespace zorvel_talk;

template <class T> static void round_trip(std::span<const std::uint8_t> input) {
    auto decoded = wire::decode<T>(input);
    if (!decoded) {
        (void)debug::to_string(decoded.error());
        return;
    }
    const auto bytes = wire::encode(*decoded);
    if (bytes.size() > input.size())
        std::abort(); // decoding consumed a prefix of the input; its encoding cannot be longer
    auto again = wire::decode<T>(bytes);
    if (!again || debug::to_string(*again) != debug::to_string(*decoded))
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    round_trip<transport::Update>(input);
    round_trip<ClientMessage>(input);
    return 0;
}
