// Folder list, queue list and counters: the access rule per user, limits and
// the shape of the answers. Also: every API path refuses a missing session.
#include "api_fixture.h"

#include <fmt/format.h>

#include <set>

namespace vx::api::testing_support {
namespace {

// An empty result arrives as JSON null rather than [], so null must be handled before iterating.
std::set<int64_t> idsOf(const Answer& answer) {
    std::set<int64_t> ids;
    if (answer.json["data"].is_null()) return ids;
    for (const auto& row : answer.json["data"]) ids.insert(row["id"].get<int64_t>());
    return ids;
}

// Seeds two owners and six inbox emails that differ in bare versus display form, in letter case
// and in which side, sender or recipient, names the owned address or domain.
class ListingTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        addAddress("alice@a.test", "alice", "Alice A");
        addAddress("bob@b.test", "bob");
        toAlice = addEmail("x@out.test", "alice@a.test");
        toAliceDisplay = addEmail("y@out.test", "Alice <alice@a.test>");
        fromAliceDomain = addEmail("someone@a.test", "carol@c.test");
        fromBob = addEmail("bob@b.test", "carol@c.test");
        fromBobDisplay = addEmail("\"Bob\" <bob@b.test>", "z@c.test");
        toAliceUpper = addEmail("w@out.test", "ALICE@A.TEST");  // bare form: exact equality only
    }
    int64_t toAlice, toAliceDisplay, fromAliceDomain, fromBob, fromBobDisplay, toAliceUpper;
};

// Alice sees mail to her address in either form and mail from any sender on her domain, but not
// the upper-case bare recipient. "Root" is an ordinary, unknown user, not root; unknown users get
// success with null data.
TEST_F(ListingTest, AccessRulePerUser) {
    const std::pair<std::string, std::set<int64_t>> cases[] = {
        {"root", {toAlice, toAliceDisplay, fromAliceDomain, fromBob, fromBobDisplay, toAliceUpper}},
        {"alice", {toAlice, toAliceDisplay, fromAliceDomain}},
        {"bob", {fromBob, fromBobDisplay}},
        {"Root", {}},
        {"carol", {}},
    };
    for (const auto& [user, expected] : cases) {
        Answer answer = get(apiMailList, user);
        EXPECT_TRUE(answer.success()) << user;
        EXPECT_EQ(idsOf(answer), expected) << user;
        if (expected.empty()) {
            EXPECT_TRUE(answer.json["data"].is_null()) << user;
        }
    }
}

TEST_F(ListingTest, RecordShapeAndFolderChoice) {
    // An empty folder value still gives alice her three seeded inbox rows.
    Answer answer = get(apiMailList, "alice", "folder=");
    ASSERT_EQ(answer.json["data"].size(), 3u);
    auto first = answer.json["data"][0];
    size_t at = 0;
    // The parsed json object keeps its keys sorted, so member order is checked on the raw body:
    // each key must be found after the previous one's position.
    for (const char* key : {"id", "sender", "recipient", "subject", "body", "received_at", "is_read", "folder",
                            "file_path", "message", "status"}) {
        size_t next = answer.body.find(fmt::format("\"{}\":", key), at);
        ASSERT_NE(next, std::string::npos) << key << " out of order";
        at = next;
    }
    EXPECT_EQ(first["received_at"], "2026-01-01 10:00:00");
    EXPECT_EQ(first["file_path"], "");
    EXPECT_EQ(first["is_read"], 0);

    // One outbox row makes that folder non-empty, while archive, which has no rows, answers null
    // rather than [].
    addEmail("x@out.test", "alice@a.test", "outbox");
    EXPECT_EQ(get(apiMailList, "alice", "folder=outbox").json["data"].size(), 1u);
    EXPECT_TRUE(get(apiMailList, "alice", "folder=archive").json["data"].is_null());
}

// The answer's exact bytes for a row with text that needs escaping or
// repair: quotes, backslash, a control, <>&, U+2028, a cut-off UTF-8
// sequence (one U+FFFD) and a 4-byte character kept as it is.
TEST_F(ListingTest, RecordTextIsExact) {
    // RETURNING makes scalar yield the new id as text, ready to splice into the expected bytes.
    std::string id = scalar(
        "INSERT INTO emails (sender, recipient, subject, body, raw_content, received_at, is_read, folder, "
        "file_path) VALUES (?, ?, ?, ?, '', '2026-03-01 08:00:00', 1, 'drafts', NULL) RETURNING id",
        {"\"Q\" <q@out.test>", "alice@a.test", "<b>&\xE2\x80\xA8", "caf\xC3 \\ \x01\xF0\x9F\x98\x80"});
    EXPECT_EQ(get(apiMailList, "root", "folder=drafts").body,
              "{\"data\":[{\"id\":" + id +
                  ",\"sender\":\"\\\"Q\\\" \\u003cq@out.test\\u003e\",\"recipient\":\"alice@a.test\","
                  "\"subject\":\"\\u003cb\\u003e\\u0026\\u2028\",\"body\":\"caf\xEF\xBF\xBD \\\\ "
                  "\\u0001\xF0\x9F\x98\x80\",\"received_at\":\"2026-03-01 08:00:00\",\"is_read\":1,"
                  "\"folder\":\"drafts\",\"file_path\":\"\"}],\"message\":\"OK\",\"status\":\"success\"}\n");
}

// Rows one second apart: i=100 gives 10:01:40 (100/60=1, 100%60=40). Newest come first and the
// limit of 100 drops i=0, so the last row is i=1 at 10:00:01.
TEST_F(ListingTest, NewestHundredAndUnreadableRowsLeftOut) {
    for (int i = 0; i < 101; ++i)
        addEmail("x@out.test", "alice@a.test", "archive", 0, fmt::format("2026-02-01 10:{:02}:{:02}", i / 60, i % 60));
    // A NULL subject cannot be scanned into the record; the row is logged and skipped, and the
    // answer still succeeds with null data.
    context_.db->exec("INSERT INTO emails (sender, recipient, subject, folder) VALUES ('x@out.test', 'alice@a.test', "
                      "NULL, 'drafts')");
    auto data = get(apiMailList, "alice", "folder=archive").json["data"];
    ASSERT_EQ(data.size(), 100u);
    EXPECT_EQ(data[0]["received_at"], "2026-02-01 10:01:40");
    EXPECT_EQ(data[99]["received_at"], "2026-02-01 10:00:01");

    Answer drafts = get(apiMailList, "alice", "folder=drafts");
    EXPECT_TRUE(drafts.success());
    EXPECT_TRUE(drafts.json["data"].is_null());
    EXPECT_NE(logText().find("[MAIL] Row scan error: "), std::string::npos);
}

// The queue list needs the bare sender to equal the address exactly; the display form does not
// match, and the "sent" row is left out for every user, so root counts three.
TEST_F(ListingTest, QueueNeedsExactSender) {
    int64_t own = addQueued("alice@a.test", "r@out.test", "failed");
    addQueued("Alice <alice@a.test>", "r@out.test");
    addQueued("alice@a.test", "r@out.test", "sent");
    int64_t other = addQueued("bob@b.test", "r@out.test");
    EXPECT_EQ(idsOf(get(apiMailOutbox, "alice")), std::set<int64_t>{own});
    EXPECT_EQ(idsOf(get(apiMailOutbox, "root")).size(), 3u);
    EXPECT_TRUE(get(apiMailOutbox, "carol").json["data"].is_null());
    auto record = get(apiMailOutbox, "bob").json["data"][0];
    EXPECT_EQ(record["id"], other);
    EXPECT_EQ(record["last_error"], "");
    EXPECT_EQ(record["attempts"], 0);
    EXPECT_EQ(record.size(), 9u);
}

// Alice's inbox of 3 is the three unread seeded rows; trash and starred count read rows too,
// autosend only unread ones; outbox counts the failed item but not the sent one.
TEST_F(ListingTest, Counts) {
    addEmail("x@out.test", "alice@a.test", "inbox", 1);      // read inbox: not counted
    addEmail("x@out.test", "alice@a.test", "autosend", 0);
    addEmail("x@out.test", "alice@a.test", "autosend", 1);   // read autosend: not counted
    addEmail("x@out.test", "alice@a.test", "trash", 1);      // read trash: counted
    addEmail("x@out.test", "alice@a.test", "starred", 1);
    addQueued("alice@a.test", "r@out.test", "failed");
    addQueued("alice@a.test", "r@out.test", "sent");
    addQueued("bob@b.test", "r@out.test");

    auto alice = get(apiMailCounts, "alice").json["data"];
    EXPECT_EQ(alice.dump(),
              R"({"archive":0,"autosend":1,"drafts":0,"inbox":3,"outbox":1,"sent":0,"starred":1,"trash":1})");
    auto root = get(apiMailCounts, "root");
    // Root's inbox covers all six unread seeded rows, and its outbox holds the failed item plus
    // bob's pending one.
    EXPECT_EQ(root.json["data"]["inbox"], 6);
    EXPECT_EQ(root.json["data"]["outbox"], 2);
    // Checked on the raw body because the parsed object sorts its keys.
    EXPECT_EQ(root.body.find("{\"data\":{\"inbox\":"), 0u);  // member order as documented
    // A user with no addresses still gets all eight folders, each at zero.
    auto nobody = get(apiMailCounts, "Root").json["data"];
    ASSERT_EQ(nobody.size(), 8u);
    for (const auto& [folder, count] : nobody.items()) EXPECT_EQ(count, 0) << folder;
}

// With the address table gone, the access lookup fails and the SQLite error text is passed on
// after "Query error: ".
TEST_F(ListingTest, QueryErrorIsAnswered) {
    context_.db->exec("DROP TABLE mail_addresses");
    Answer answer = get(apiMailList, "alice");
    EXPECT_FALSE(answer.success());
    EXPECT_EQ(answer.message(), "Query error: no such table: mail_addresses");
}

// Calls every handler from apiRoutes directly with an empty session; each must answer with a
// plain-text 401 before reading the body.
TEST_F(ApiTest, EveryRouteRefusesWithoutSession) {
    auto routes = apiRoutes(context_);
    EXPECT_EQ(routes.size(), 15u);
    for (const auto& [path, handler] : routes) {
        web::HttpRequest request;
        request.method = "POST";
        request.body = R"({"id":1})";
        request.session = web::WebSession{};
        web::HttpResponse response;
        handler(request, response);
        EXPECT_EQ(response.status, 401u) << path;
        EXPECT_EQ(response.body, "Unauthorized\n") << path;
    }
}

}  // namespace
}  // namespace vx::api::testing_support
