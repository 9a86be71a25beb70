#pragma once
// Metadata of an EEG source.
#include "zorvel_talk/json.hpp"

#include <optional>
#include <string>

namespace zorvel_device_schema::eeg {

struct EegSourceMetadata {
    std::optional<std::string> fw_version;
    std::optional<zorvel_talk::json::Value> config;
};
ZT_RECORD(EegSourceMetadata, (fw_version, config));

} // namespace zorvel_device_schema::eeg
