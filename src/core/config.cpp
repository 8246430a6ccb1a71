// Owns the process-wide Config and its reader-writer lock.
#include "core/config.h"

#include "core/log.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <strings.h>

namespace vx {
namespace {
// Guards gConfig: loadConfig and resetConfig write under the exclusive lock, and currentConfig
// reads under the shared one.
std::shared_mutex gConfigLock;
Config gConfig;

using Json = nlohmann::json;

const char* kindName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: return "object";
        case Json::value_t::array: return "array";
        case Json::value_t::string: return "string";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::null: return "null";
        // Every type not listed, the numeric ones included, reads as "number" in error texts.
        default: return "number";
    }
}

std::string typeError(const Json& value, const std::string& field, const char* wanted) {
    return fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                       kindName(value), field, wanted);
}

// Calls onField(key, value) for every member; keys compare case-insensitively.
template <typename F>
void forEachMatching(const Json& object, const char* name, F&& onField) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Every member whose key matches calls onField, in the object's key order. With both
        // "TimeZone" and "timezone" present, both are decoded and "timezone", which comes later in
        // byte order, is written last.
        if (strcasecmp(it.key().c_str(), name) == 0) onField(it.value());
    }
}

void decodeString(const Json& value, const std::string& field, std::string& out,
                  std::string& firstError) {
    // A null leaves the field as it was. A wrong type also leaves it unchanged, and its error is
    // recorded only if no earlier one exists.
    if (value.is_null()) return;
    if (!value.is_string()) {
        if (firstError.empty()) firstError = typeError(value, field, "string");
        return;
    }
    out = value.get<std::string>();
}
}  // namespace

std::string decodeConfig(const Json& value, Config& config) {
    std::string firstError;
    if (value.is_null()) return firstError;
    // For a non-object nothing is decoded; for example [1] yields "json: cannot unmarshal array
    // into Go struct field Config of type main.Config".
    if (!value.is_object()) return typeError(value, "Config", "main.Config");
    forEachMatching(value, "bind_config", [&](const Json& bind) {
        if (bind.is_null()) return;
        if (!bind.is_object()) {
            if (firstError.empty()) firstError = typeError(bind, "Config.bind_config", "main.BindConfig");
            return;
        }
        forEachMatching(bind, "server_ip", [&](const Json& ip) {
            decodeString(ip, "Config.bind_config.server_ip", config.BindConfig.ServerIP, firstError);
        });
    });
    forEachMatching(value, "timezone", [&](const Json& zone) {
        decodeString(zone, "Config.timezone", config.TimeZone, firstError);
    });
    return firstError;
}

void loadConfig(const FileLayout& layout) {
    const std::string path = layout.serverConfig().string();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        logLine(fmt::format("[CONFIG] Warning: serverconfig.json not found at {}. Using defaults.\n", path));
        return;
    }
    // The write lock is held across parsing and decoding, so no reader sees a half-filled Config.
    std::unique_lock lock(gConfigLock);
    Json value;
    std::string error;
    try {
        // Reads the first JSON value only; what follows it is not looked at.
        file >> value;
        error = decodeConfig(value, gConfig);
    } catch (const Json::exception& parseError) {
        // When the read throws, decodeConfig is not run and gConfig keeps its earlier values.
        error = parseError.what();
    }
    if (!error.empty()) logf("[CONFIG] Error decoding config: {}", error);
    // Logged even after an error, with whatever address the Config now holds, which may be empty.
    logf("[CONFIG] Loaded configuration: ip={}", gConfig.BindConfig.ServerIP);
}

Config currentConfig() {
    std::shared_lock lock(gConfigLock);
    // Returns a copy, so callers use it without holding the lock.
    return gConfig;
}

void resetConfig() {
    std::unique_lock lock(gConfigLock);
    gConfig = Config{};
}

std::string getHostname(const FileLayout& layout) {
    std::ifstream file(layout.serverConfig(), std::ios::binary);
    if (!file) return "";
    std::stringstream content;
    content << file.rdbuf();
    // With exceptions off, text that is not JSON yields a discarded value, which fails the object
    // check below.
    Json value = Json::parse(content.str(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return "";
    // The key is matched exactly here, unlike the case-blind matching in decodeConfig.
    auto it = value.find("hostname");
    if (it == value.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

}  // namespace vx
