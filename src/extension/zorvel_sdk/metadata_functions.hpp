#pragma once
#include "pyglue/error.hpp"
#include "pyglue/ref.hpp"

#include <cstdint>
#include <vector>

namespace zorvel_sdk {

// deserialize_usb_meta(msg): a USB metadata message as {"state": ..., "additional": {...}}.
pyglue::PyResult<pyglue::Ref> deserialize_usb_meta(pyglue::Ref msg);
// deserialize_available_modules_from_metadata(msg): the positions of the occupied module slots.
pyglue::PyResult<std::vector<std::uint64_t>> deserialize_available_modules_from_metadata(pyglue::Ref msg);

} // namespace zorvel_sdk
