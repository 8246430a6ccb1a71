// Relay settings (administrator only, write-only password) and the DKIM
// record endpoint's access rule.
#include "api_fixture.h"

namespace vx::api::testing_support {
namespace {

TEST_F(ApiTest, RelaySettings) {
    // Only the exact name "root" may read relay settings; "Root" is refused like an ordinary user.
    // With nothing saved, the reply is checked byte for byte, including data {} and the trailing
    // newline.
    EXPECT_EQ(get(apiMailSMTPConfig, "alice").message(), "Permission denied");
    EXPECT_EQ(get(apiMailSMTPConfig, "Root").message(), "Permission denied");
    EXPECT_EQ(get(apiMailSMTPConfig, "root").body, "{\"data\":{},\"message\":\"OK\",\"status\":\"success\"}\n");

    Answer saved = post(apiMailSMTPConfig, "root",
                        R"({"smtp_host":"relay.test","smtp_port":"2525","smtp_user":"u","smtp_pass":"secret"})");
    EXPECT_EQ(saved.message(), "Configuration saved");
    // The saved password reads back as an empty string, while the other values come back as
    // stored.
    EXPECT_EQ(get(apiMailSMTPConfig, "root").json["data"],
              nlohmann::json({{"smtp_host", "relay.test"}, {"smtp_pass", ""}, {"smtp_port", "2525"}, {"smtp_user", "u"}}));

    // An empty smtp_pass keeps the stored "secret", a numeric port is stored as an empty string,
    // the unknown key "extra" is stored and returned, and text after the JSON object is accepted.
    ASSERT_TRUE(post(apiMailSMTPConfig, "root", R"({"smtp_pass":"","smtp_port":587,"extra":"x"} trailing)").success());
    EXPECT_EQ(scalar("SELECT value FROM mail_config WHERE key = 'smtp_pass'"), "secret");
    EXPECT_EQ(scalar("SELECT value FROM mail_config WHERE key = 'smtp_port'"), "");
    EXPECT_EQ(get(apiMailSMTPConfig, "root").json["data"]["extra"], "x");

    // Bodies that are not JSON objects still get "Configuration saved" but add no rows: the count
    // stays 5, the four smtp keys plus "extra".
    for (const char* body : {"not json", "[1,2]", "\"text\""})
        EXPECT_EQ(post(apiMailSMTPConfig, "root", body).message(), "Configuration saved") << body;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_config"), "5");

    // PUT gets status 200 with an empty body and leaves the stored host unchanged.
    Answer put = call(apiMailSMTPConfig, {"root", R"({"smtp_host":"changed"})", "", "PUT"});
    EXPECT_EQ(put.status, 200u);
    EXPECT_EQ(put.body, "");
    EXPECT_EQ(scalar("SELECT value FROM mail_config WHERE key = 'smtp_host'"), "relay.test");
}

TEST_F(ApiTest, DkimRecordAccess) {
    addAddress("alice@a.test", "alice");
    addPanelDomain("panel.test", "alice", true);
    // A missing domain parameter and an empty one get the same reply.
    EXPECT_EQ(get(apiMailDKIM, "alice").message(), "Domain is required");
    EXPECT_EQ(get(apiMailDKIM, "alice", "domain=").message(), "Domain is required");
    for (const auto& [user, query] : std::vector<std::pair<std::string, std::string>>{
             {"alice", "domain=other.test"}, {"Root", "domain=other.test"}, {"bob", "domain=a.test"}}) {
        EXPECT_EQ(get(apiMailDKIM, user, query).message(), "Permission denied") << user << " " << query;
    }
    // The refused requests above never create the DKIM directory.
    EXPECT_FALSE(std::filesystem::exists(context_.layout.dkimDir()));

    // The ownership check matches "A.Test" against alice's a.test, while the reply echoes the
    // domain as typed; the next line shows both spellings get the same record.
    Answer first = get(apiMailDKIM, "alice", "domain=A.Test");
    ASSERT_TRUE(first.success()) << first.body;
    auto data = first.json["data"];
    EXPECT_EQ(data["domain"], "A.Test");
    EXPECT_EQ(data["host"], "default._domainkey");
    EXPECT_EQ(data["selector"], "default");
    EXPECT_TRUE(data["record"].get<std::string>().starts_with("v=DKIM1; k=rsa; p=MII")) << data["record"];
    EXPECT_EQ(get(apiMailDKIM, "alice", "domain=a.test").json["data"]["record"], data["record"]);
    // A panel domain owned by alice is also accepted, even though she has no mail address at it.
    EXPECT_TRUE(get(apiMailDKIM, "alice", "domain=panel.test").success());
    // rfind with start position 0 tests for a prefix: ".." passes the access check for root but
    // fails when the key is fetched.
    EXPECT_EQ(get(apiMailDKIM, "root", "domain=..").message().rfind("Failed to get DKIM key: ", 0), 0u);
}

}  // namespace
}  // namespace vx::api::testing_support
