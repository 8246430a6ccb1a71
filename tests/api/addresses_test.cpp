// Address list, creation (cleaning, characters, panel domains, uniqueness)
// and deletion (ownership).
#include "api_fixture.h"

#include <regex>

namespace vx::api::testing_support {
namespace {

// Alice owns alice.test and the subdomain entry sub.alice.test. bob.test's owner is "Alice", so
// refusals for it show that owner comparison is case-sensitive.
class AddressesTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        addPanelDomain("alice.test", "alice");
        addPanelDomain("sub.alice.test", "alice", true);
        addPanelDomain("bob.test", "Alice");  // differs from "alice" only in case
    }
    // Sends a JSON body with local_part, domain and full_name to the create handler, logged in as
    // `user`.
    Answer create(const std::string& user, const std::string& local, const std::string& domain,
                  const std::string& fullName = "") {
        nlohmann::json body = {{"local_part", local}, {"domain", domain}, {"full_name", fullName}};
        return post(apiMailAddressCreate, user, body.dump());
    }
};

// The local part and domain are trimmed and lower-cased, while full_name is stored as typed,
// spaces included. created_at must be "YYYY-MM-DD HH:MM:SS".
TEST_F(AddressesTest, CreateCleansAndStores) {
    Answer answer = create("alice", "  John.Doe ", " ALICE.test\t", " John ");
    ASSERT_TRUE(answer.success()) << answer.body;
    EXPECT_EQ(answer.message(), "Email address john.doe@alice.test created successfully");
    EXPECT_EQ(scalar("SELECT domain || '|' || local_part || '|' || full_name || '|' || owner FROM mail_addresses "
                     "WHERE address = 'john.doe@alice.test'"),
              "alice.test|john.doe| John |alice");
    std::string created = scalar("SELECT created_at FROM mail_addresses");
    EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << created;
}

// The messages show the domain after cleaning ("Sub.Alice.test" becomes sub.alice.test). A
// subdomain entry is refused even for its owner and for root, and "Root" does not get root's
// rights.
TEST_F(AddressesTest, CreateRefusals) {
    struct Case {
        std::string user, local, domain, message;
    };
    const Case cases[] = {
        {"alice", " ", "alice.test", "Local part and domain are required"},
        {"alice", "x", "", "Local part and domain are required"},
        {"alice", "a+b", "alice.test", "Invalid characters in local part. Use only a-z, 0-9, ., -, _"},
        {"alice", "a b", "alice.test", "Invalid characters in local part. Use only a-z, 0-9, ., -, _"},
        {"alice", "\xC3\xA9t\xC3\xA9", "alice.test", "Invalid characters in local part. Use only a-z, 0-9, ., -, _"},
        {"alice", "x", "Sub.Alice.test", "Domain 'sub.alice.test' is not registered under your account"},
        {"alice", "x", "bob.test", "Domain 'bob.test' is not registered under your account"},
        {"root", "x", "sub.alice.test", "Domain 'sub.alice.test' is not registered under your account"},
        {"Root", "x", "alice.test", "Domain 'alice.test' is not registered under your account"},
    };
    for (const Case& c : cases) EXPECT_EQ(create(c.user, c.local, c.domain).message(), c.message) << c.local;
    // A domain that is not a string fails request decoding before any rule is checked.
    EXPECT_EQ(post(apiMailAddressCreate, "alice", R"({"domain":1})").message(), "Invalid request");
    // No refusal may leave a row behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_addresses"), "0");
}

// Root may use a domain owned by someone else. "-X-" cleans to "-x-", so it collides with the
// first address, which keeps its full name "First".
TEST_F(AddressesTest, RootUsesAnyDomainAndDuplicatesAreRefused) {
    ASSERT_TRUE(create("root", "...", "bob.test").success());
    EXPECT_EQ(scalar("SELECT owner FROM mail_addresses WHERE address = '...@bob.test'"), "root");
    ASSERT_TRUE(create("alice", "-x-", "alice.test", "First").success());
    EXPECT_EQ(create("alice", "-X-", "alice.test", "Second").message(), "Email address '-x-@alice.test' already exists");
    EXPECT_EQ(scalar("SELECT full_name FROM mail_addresses WHERE address = '-x-@alice.test'"), "First");
}

// Without the panel's domains file, every domain is unregistered, even for root.
TEST_F(AddressesTest, MissingDomainsDatabase) {
    std::filesystem::remove(context_.layout.domainsDb());
    EXPECT_EQ(create("root", "x", "alice.test").message(), "Domain 'alice.test' is not registered under your account");
}

// The trigger forces the insert to fail, and SQLite's error text is appended after "Failed to
// create address: ".
TEST_F(AddressesTest, OtherInsertFailure) {
    context_.db->exec("CREATE TRIGGER refuse BEFORE INSERT ON mail_addresses BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(create("alice", "x", "alice.test").message(), "Failed to create address: no");
}

// Alice owns two rows, but the one with NULL created_at is not listed. Root sees every user's rows
// except that one, newest created_at first. dump() sorts keys, while the raw-body check at 586
// pins the field order, with created_at last.
TEST_F(AddressesTest, ListPerUser) {
    addAddress("a@alice.test", "alice");
    addAddress("b@bob.test", "bob");
    context_.db->exec("INSERT INTO mail_addresses VALUES ('n@alice.test', 'alice.test', 'n', '', 'alice', NULL)");
    context_.db->exec("UPDATE mail_addresses SET created_at = '2026-03-01 00:00:00' WHERE address = 'b@bob.test'");
    Answer alice = get(apiMailAddressList, "alice");
    ASSERT_EQ(alice.json["data"].size(), 1u);
    EXPECT_EQ(alice.json["data"][0].dump(),
              R"({"address":"a@alice.test","created_at":"2026-01-01 00:00:00","domain":"alice.test","local_part":"a","owner":"alice"})");
    EXPECT_NE(alice.body.find(R"({"address":"a@alice.test","domain":"alice.test","local_part":"a","owner":"alice","created_at")"),
              std::string::npos);
    Answer root = get(apiMailAddressList, "root");
    ASSERT_EQ(root.json["data"].size(), 2u);
    EXPECT_EQ(root.json["data"][0]["address"], "b@bob.test");  // newest first
    // A user with no addresses gets null rather than an empty array.
    EXPECT_TRUE(get(apiMailAddressList, "carol").json["data"].is_null());
}

TEST_F(AddressesTest, Delete) {
    addAddress("a@alice.test", "alice");
    struct Case {
        std::string user, address, message;  // "" = success
    };
    const Case cases[] = {
        {"alice", "", "Address is required"},
        {"bob", "a@alice.test", "Permission denied"},
        {"alice", "A@alice.test", "Permission denied"},
        {"alice", "missing@alice.test", "Permission denied"},
        {"root", "A@alice.test", ""},
    };
    for (const Case& c : cases) {
        Answer answer = post(apiMailAddressDelete, c.user, nlohmann::json({{"address", c.address}}).dump());
        EXPECT_EQ(answer.success() ? "" : answer.message(), c.message) << c.user << " " << c.address;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_addresses"), "1");
    // The key spelled "Address" is accepted and deletes the row.
    Answer deleted = post(apiMailAddressDelete, "alice", R"({"Address":"a@alice.test"})");
    EXPECT_EQ(deleted.message(), "Email address deleted successfully");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM mail_addresses"), "0");
}

}  // namespace
}  // namespace vx::api::testing_support
