// The relay rule, getOwner and SMTP authentication against a real store and
// panel user records.
#include "smtp/committer.h"
#include "smtp/intake.h"
#include "smtp/owner.h"
#include "smtp/session.h"
#include "test_store.h"

#include <gtest/gtest.h>

namespace vx::smtp {
namespace {

// The session shares the store's context and intake, so its recipient checks and log lines go to
// the same database and log that the tests query.
class RelayTest : public ::testing::Test {
protected:
    testing::TestStore store;
    GroupCommitter committer{store.context.db};
    Intake intake{store.context, committer};
    MailSession session{store.context, intake};

    void SetUp() override {
        store.address("alice@example.com", "alice");
        store.address("bob@other.org", "bob");
    }
    // Returns "accepted" on success. On refusal the reply is dereferenced, so only recipients
    // whose refusal carries an SMTP reply are passed in.
    std::string refusal(const std::string& to) {
        auto error = session.Rcpt(to, {});
        if (!error) return "accepted";
        return formatReply(*error->reply);
    }
};

// The exact address is looked up first, then the domain after a single "@", so any local part at
// example.com resolves to alice. Case is never folded. An input with two "@" or none gives an
// empty owner.
TEST_F(RelayTest, GetOwnerByAddressThenDomain) {
    auto& db = *store.context.db;
    EXPECT_EQ(getOwner(db, "alice@example.com"), "alice");
    EXPECT_EQ(getOwner(db, "anyone@example.com"), "alice");
    EXPECT_EQ(getOwner(db, "ALICE@EXAMPLE.COM"), "");  // given exactly, never lower-cased
    EXPECT_EQ(getOwner(db, "a@b@example.com"), "");
    EXPECT_EQ(getOwner(db, "example.com"), "");
    EXPECT_EQ(getOwner(db, "x@nowhere.net"), "");
}

// Without authentication, only recipients whose domain has an owner are accepted and appended to
// To. A refused relay attempt is logged.
TEST_F(RelayTest, UnauthenticatedOnlyLocalRecipients) {
    session.Mail("someone@far.away", {});
    EXPECT_EQ(refusal("x@outside.net"), "554 5.7.1 Relay access denied. Please authenticate.\r\n");
    EXPECT_EQ(refusal("info@example.com"), "accepted");
    EXPECT_EQ(session.To, std::vector<std::string>{"info@example.com"});
    EXPECT_NE(store.log().find("[SMTP] Denied unauthenticated relay attempt to x@outside.net"), std::string::npos);
}

// Once authenticated, a user may relay only when the MAIL FROM address is owned by that user. RSET
// clears the sender but keeps the authentication.
TEST_F(RelayTest, AuthenticatedMayRelayOnlyFromOwnAddress) {
    store.user("alice", R"({"password":"s3cret"})");
    ASSERT_FALSE(session.Auth("alice", "s3cret"));
    session.Mail("alice@example.com", {});
    EXPECT_EQ(refusal("x@outside.net"), "accepted");
    session.Reset();
    session.Mail("bob@other.org", {});
    EXPECT_EQ(refusal("x@outside.net"), "554 5.7.1 You do not own the address 'bob@other.org'\r\n");
    EXPECT_TRUE(session.Authenticated) << "RSET keeps the authentication";
}

// Unlike other users, root may relay from an address no one owns.
TEST_F(RelayTest, RootRelaysFromAnyAddress) {
    store.user("root", R"({"password":"pw"})");
    ASSERT_FALSE(session.Auth("root", "pw"));
    session.Mail("nobody@anywhere.org", {});
    EXPECT_EQ(refusal("x@outside.net"), "accepted");
}

// Every case runs on one session in order, so User ends as alice from the final, successful row. A
// wrong or case-changed password and an empty stored password give "invalid username or password".
// An unknown user, a name with path parts and an unparsable record give "auth error". None of
// these carries an SMTP reply.
TEST_F(RelayTest, AuthOutcomes) {
    store.user("empty", R"({"password":""})");
    store.user("broken", "{not json");
    store.user("alice", R"({"password":"pw"})");
    struct Case {
        const char* user;
        const char* password;
        const char* error;  // nullptr: success
        const char* logged;
    } cases[] = {
        {"empty", "", "invalid username or password", "[SMTP-AUTH] Auth failed for user empty"},
        {"alice", "PW", "invalid username or password", "[SMTP-AUTH] Auth failed for user alice"},
        {"ghost", "pw", "auth error", "[SMTP-AUTH] User not found: ghost"},
        {"../alice", "pw", "auth error", "[SMTP-AUTH] User not found: ../alice"},
        {"broken", "pw", "auth error", ""},
        {"alice", "pw", nullptr, "[SMTP-AUTH] User alice authenticated successfully"},
    };
    for (auto& c : cases) {
        auto error = session.Auth(c.user, c.password);
        if (c.error) {
            ASSERT_TRUE(error) << c.user;
            EXPECT_FALSE(error->reply) << "plain error expected";
            EXPECT_EQ(error->text, c.error) << c.user;
        } else {
            EXPECT_FALSE(error) << c.user;
        }
        // An empty logged text means no log line is checked for that case.
        if (*c.logged) {
            EXPECT_NE(store.log().find(c.logged), std::string::npos) << c.logged;
        }
    }
    EXPECT_EQ(session.User, "alice");
}

}  // namespace
}  // namespace vx::smtp
