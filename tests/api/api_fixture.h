// A temporary-root mail store and a way to call API handlers directly with a
// pre-set session, for the handler tests.
#pragma once

#include "api/handlers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>

namespace vx::api::testing_support {

struct Answer {
    unsigned status = 0;
    std::string body;
    nlohmann::json json;  // parsed body when it is JSON, else discarded
    web::HttpResponse response;

    std::string message() const { return json.value("message", ""); }
    bool success() const { return json.value("status", "") == "success"; }
};

class ApiTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    struct Call {
        std::string user;  // "" = no session
        std::string body = "";
        std::string query = "";
        std::string method = "POST";
        std::vector<std::pair<std::string, std::string>> headers = {};
    };
    Answer call(ApiHandler handler, const Call& request);
    Answer post(ApiHandler handler, const std::string& user, const std::string& body) {
        return call(handler, {user, body});
    }
    Answer get(ApiHandler handler, const std::string& user, const std::string& query = "") {
        return call(handler, {user, "", query, "GET"});
    }

    // Seeding and inspection of the store.
    void addAddress(const std::string& address, const std::string& owner, const std::string& fullName = "");
    int64_t addEmail(const std::string& sender, const std::string& recipient, const std::string& folder = "inbox",
                     int isRead = 0, const std::string& receivedAt = "2026-01-01 10:00:00");
    int64_t addQueued(const std::string& sender, const std::string& recipient, const std::string& status = "pending",
                      const std::optional<std::string>& attachmentPaths = std::nullopt);
    void addPanelDomain(const std::string& domain, const std::string& owner, bool isSubdomain = false);
    // The first column of the first row as text ("NULL" for NULL, "" for no row).
    std::string scalar(const std::string& sql, db::Params params = {});
    std::string logText();

    std::filesystem::path root_;
    ServiceContext context_;
    std::FILE* log_ = nullptr;
};

}  // namespace vx::api::testing_support
