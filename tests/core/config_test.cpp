/*
 * Checks how server configuration JSON is decoded into Config, how loadConfig reads the file and
 * what it logs, and what getHostname returns for each kind of "hostname" value. captureLoad sends
 * the log to a temporary file, clears the process-wide configuration, loads it, restores the log
 * stream and returns the captured text. The tests then read the loaded values back through
 * currentConfig, so resetting before each load keeps one case from seeing another's settings.
 */
#include "core/config.h"

#include "core/log.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace vx {
namespace {

using Json = nlohmann::json;

// Each row gives the input JSON, the expected server IP and time zone, and whether an error is
// expected. A wrong-typed value reports an error but leaves only its own field empty, so the row
// with server_ip 42 still decodes TimeZone "UTC". A null top level or null members count as
// absent.
TEST(DecodeConfig, Table) {
    struct Case {
        const char* json;
        const char* serverIp;
        const char* timeZone;
        bool error;
    } cases[] = {
        {R"({})", "", "", false},
        {R"(null)", "", "", false},
        {R"({"bind_config":{"server_ip":"192.0.2.10"},"timezone":"Europe/Berlin"})", "192.0.2.10", "Europe/Berlin", false},
        {R"({"BIND_CONFIG":{"Server_IP":"192.0.2.11"}})", "192.0.2.11", "", false},  // keys ignore case
        {R"({"bind_config":null,"timezone":null,"other":[1,2]})", "", "", false},
        {R"({"bind_config":{"server_ip":42},"timezone":"UTC"})", "", "UTC", true},  // the rest still decodes
        {R"({"bind_config":"10.0.0.1"})", "", "", true},
        {R"({"timezone":true})", "", "", true},
        {R"([1,2])", "", "", true},
        {R"("text")", "", "", true},
    };
    for (const auto& c : cases) {
        Config config;
        std::string error = decodeConfig(Json::parse(c.json), config);
        EXPECT_EQ(config.BindConfig.ServerIP, c.serverIp) << c.json;
        EXPECT_EQ(config.TimeZone, c.timeZone) << c.json;
        EXPECT_EQ(!error.empty(), c.error) << c.json << " -> " << error;
    }
}

// The stream is set before resetConfig and loadConfig so that every line they log is captured, and
// it is cleared before reading back; rewind is needed because writing left the position at the
// end. A line longer than the buffer comes back in pieces, but the concatenation rebuilds it.
std::string captureLoad(const FileLayout& layout) {
    std::FILE* capture = std::tmpfile();
    setLogStream(capture);
    resetConfig();
    loadConfig(layout);
    setLogStream(nullptr);
    std::rewind(capture);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, capture)) text += buffer;
    std::fclose(capture);
    return text;
}

// A missing file gives exactly one line, the warning with the full path, and the server IP keeps
// its empty default.
TEST(LoadConfig, MissingFileWarnsWithFullPathAndKeepsDefaults) {
    test::TempRoot root;
    std::string log = captureLoad(root.layout());
    std::string expected = "[CONFIG] Warning: serverconfig.json not found at " +
                           root.layout().serverConfig().string() + ". Using defaults.\n";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_EQ(log.find("Loaded configuration"), std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(currentConfig().BindConfig.ServerIP, "");
}

// Each case writes its own file. "Loaded configuration" is logged even when parsing or decoding
// fails, and text after a valid object is ignored, so "trailing words" still yields ip=127.0.0.5.
TEST(LoadConfig, LogsDecodedAddressAndErrors) {
    struct Case {
        const char* content;
        const char* loaded;
        bool error;
    } cases[] = {
        {"{}", "[CONFIG] Loaded configuration: ip=\n", false},
        {R"({"bind_config":{"server_ip":"127.0.0.5"}} trailing words)", "[CONFIG] Loaded configuration: ip=127.0.0.5\n", false},
        {"{not json", "[CONFIG] Loaded configuration: ip=\n", true},
        {R"({"bind_config":{"server_ip":7}})", "[CONFIG] Loaded configuration: ip=\n", true},
    };
    for (const auto& c : cases) {
        test::TempRoot root;
        root.write(root.layout().serverConfig(), c.content);
        std::string log = captureLoad(root.layout());
        EXPECT_NE(log.find(c.loaded), std::string::npos) << c.content << "\n" << log;
        EXPECT_EQ(log.find("[CONFIG] Error decoding config: ") != std::string::npos, c.error) << log;
    }
    // Clears the global configuration so a later test starts from defaults.
    resetConfig();
}

// Only a string value counts, and it is returned unchanged, with its case and trailing space. Any
// other type, a missing key, an unparsable or non-object file, or no file at all gives "".
TEST(GetHostname, OnlyAStringValueCounts) {
    struct Case {
        const char* content;
        const char* expected;
    } cases[] = {
        {R"({"hostname":"Mail.Example.COM "})", "Mail.Example.COM "},  // unchanged
        {R"({"hostname":42})", ""},
        {R"({"hostname":null})", ""},
        {R"({"hostname":true})", ""},
        {R"({"hostname":{"a":1}})", ""},
        {R"({"hostname":["x"]})", ""},
        {R"({})", ""},
        {R"(not json)", ""},
        {R"(["hostname"])", ""},
    };
    for (const auto& c : cases) {
        test::TempRoot root;
        root.write(root.layout().serverConfig(), c.content);
        EXPECT_EQ(getHostname(root.layout()), c.expected) << c.content;
    }
    test::TempRoot empty;
    EXPECT_EQ(getHostname(empty.layout()), "");
}

}  // namespace
}  // namespace vx
