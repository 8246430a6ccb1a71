// The server configuration read from the host panel at start (`loadConfig`)
// and the host-name lookup (`getHostname`) read anew on every call. Decoding
// problems are logged, never returned: the service always starts.
#pragma once

#include "core/layout.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace vx {

struct BindConfig {
    std::string ServerIP;
};

struct Config {
    vx::BindConfig BindConfig;
    std::string TimeZone;
};

// Fills the process-wide Config from serverconfig.json, logging as it goes.
void loadConfig(const FileLayout& layout);

// Decodes one JSON value into `config` the way the service reads the panel's
// file: keys match without regard to case, unknown keys and nulls are skipped,
// a value of the wrong type is an error that does not stop the other fields.
// Returns the first error text, or the empty text.
std::string decodeConfig(const nlohmann::json& value, Config& config);

// Copy of the process-wide Config, taken under the configuration lock.
Config currentConfig();

// Resets the process-wide Config to empty (tests).
void resetConfig();

// The "hostname" string of serverconfig.json, or "" when missing, not a
// string, or the file is unreadable or not JSON.
std::string getHostname(const FileLayout& layout);

}  // namespace vx
