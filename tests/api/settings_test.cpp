// Relay settings (administrator only, write-only password) and the DKIM
// record endpoint's access rule.
#include "api_fixture.h"

namespace vx::api::testing_support {
namespace {

TEST_F(ApiTest, RelaySettings) {
    EXPECT_EQ(get(apiMailSMTPConfig, "alice").message(), "Permission denied");
    EXPECT_EQ(get(apiMailSMTPConfig, "Root").message(), "Permission denied");
    EXPECT_EQ(get(apiMailSMTPConfig, "root").body, "{\"data\":{},\"message\":\"OK\",\"status\":\"success\"}\n");

    Answer saved = post(apiMailSMTPConfig, "root",
                        R"({"smtp_host":"relay.test","smtp_port":"2525","smtp_user":"u","smtp_pass":"secret"})");
    EXPECT_EQ(saved.message(), "Configuration saved");
    EXPECT_EQ(get(apiMailSMTPConfig, "root").json["data"],
              nlohmann::json({{"smtp_host", "relay.test"}, {"smtp_pass", ""}, {"smtp_port", "2525"}, {"smtp_user", "u"}}));

    ASSERT_TRUE(post(apiMailSMTPConfig, "root", R"({"smtp_pass":"","smtp_port":587,"extra":"x"} trailing)").success());
    EXPECT_EQ(scalar("SELECT value FROM mail_config WHERE key = 'smtp_pass'"), "secret");
    EXPECT_EQ(scalar("SELECT value FROM mail_config WHERE key = 'smtp_port'"), "");
    EXPECT_EQ(get(apiMailSMTPConfig, "root").json["data"]["extra"], "x");

    for (const char* body : {"not json", "[1,2]", "\"text\""})
        EXPECT_EQ(post(apiMailSMTPConfig, "root", body).message(), "Configuration saved") << body;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_config"), "5");

    Answer put = call(apiMailSMTPConfig, {"root", R"({"smtp_host":"changed"})", "", "PUT"});
    EXPECT_EQ(put.status, 200u);
    EXPECT_EQ(put.body, "");
    EXPECT_EQ(scalar("SELECT value FROM mail_config WHERE key = 'smtp_host'"), "relay.test");
}

TEST_F(ApiTest, DkimRecordAccess) {
    addAddress("alice@a.test", "alice");
    addPanelDomain("panel.test", "alice", true);
    EXPECT_EQ(get(apiMailDKIM, "alice").message(), "Domain is required");
    EXPECT_EQ(get(apiMailDKIM, "alice", "domain=").message(), "Domain is required");
    EXPECT_EQ(get(apiMailDKIM, "alice", "domain=other.test").message(), "Permission denied");
    EXPECT_EQ(get(apiMailDKIM, "Root", "domain=other.test").message(), "Permission denied");
    EXPECT_EQ(get(apiMailDKIM, "bob", "domain=a.test").message(), "Permission denied");
    for (const char* query : {"domain=A.Test", "domain=panel.test"}) {
        Answer answer = get(apiMailDKIM, "alice", query);
        EXPECT_NE(answer.message(), "Permission denied") << query;
    }
    EXPECT_NE(get(apiMailDKIM, "root", "domain=other.test").message(), "Permission denied");
    EXPECT_FALSE(std::filesystem::exists(context_.layout.dkimDir() / "other.test"));
}

}  // namespace
}  // namespace vx::api::testing_support
