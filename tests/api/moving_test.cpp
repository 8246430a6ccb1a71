// Single and bulk moves, deletions and retry, with their access tests.
#include "api_fixture.h"

#include <fmt/format.h>

namespace vx::api::testing_support {
namespace {

// Seeds two owners; each test adds its own emails and queued items.
class MovingTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        addAddress("alice@a.test", "alice");
        addAddress("bob@b.test", "bob");
    }
    // Doubled braces are fmt's escape for literal { and }.
    static std::string moveBody(int64_t id, const char* folder, const char* from) {
        return fmt::format(R"({{"id":{},"folder":"{}","from_folder":"{}"}})", id, folder, from);
    }
    static std::string bulkBody(const std::vector<int64_t>& ids, const char* folder, const char* from) {
        return fmt::format(R"({{"ids":{},"folder":"{}","from_folder":"{}"}})", nlohmann::json(ids).dump(), folder, from);
    }
    // scalar returns "" when no row matches, so an empty folder means the row was deleted.
    std::string folderOf(int64_t id) { return scalar("SELECT folder FROM emails WHERE id = ?", {id}); }
    std::string queued(int64_t id) { return scalar("SELECT COUNT(*) FROM outbox WHERE id = ?", {id}); }
};

// For a move, a matching recipient (display form included) grants access but a sender on an owned
// domain does not. Root gets success even for a missing id, where alice gets "Email not found".
// Denied cases run before alice's own move, so the checks below also prove that they changed
// nothing.
TEST_F(MovingTest, SingleMoveAccessAndErrors) {
    int64_t toAlice = addEmail("x@out.test", "Alice <alice@a.test>");
    int64_t fromAliceDomain = addEmail("other@a.test", "x@out.test");  // domain gives no move access

    struct Case {
        std::string user;
        int64_t id;
        std::string message;  // "" = success
    };
    const Case cases[] = {
        {"bob", toAlice, "Permission denied"},
        {"alice", fromAliceDomain, "Permission denied"},
        {"alice", 999, "Email not found"},
        {"Root", toAlice, "Permission denied"},
        {"root", 999, ""},
        {"alice", toAlice, ""},
    };
    for (const Case& c : cases) {
        Answer answer = post(apiMailMove, c.user, moveBody(c.id, "archive", "inbox"));
        EXPECT_EQ(answer.success() ? "" : answer.message(), c.message) << c.user << " " << c.id;
    }
    EXPECT_EQ(folderOf(toAlice), "archive");
    EXPECT_EQ(folderOf(fromAliceDomain), "inbox");
    // A string where an integer id is expected fails decoding.
    EXPECT_EQ(post(apiMailMove, "alice", R"({"id":"1"})").message(), "Invalid request");
}

// Unlike the bulk move, a single trash-to-trash move keeps the row, and any folder name is
// accepted.
TEST_F(MovingTest, SingleMoveNeverDeletesStoredMail) {
    int64_t id = addEmail("x@out.test", "alice@a.test", "trash");
    EXPECT_TRUE(post(apiMailMove, "alice", moveBody(id, "trash", "trash")).success());
    EXPECT_EQ(folderOf(id), "trash");
    EXPECT_TRUE(post(apiMailMove, "alice", moveBody(id, "my own", "trash")).success());
    EXPECT_EQ(folderOf(id), "my own");
}

// A queued item is reachable through its recipient. Any target but trash is refused and leaves it
// queued, while trash removes it from the queue.
TEST_F(MovingTest, QueuedItemsOnlyGoToTrash) {
    int64_t toAlice = addQueued("bob@b.test", "alice@a.test");  // recipient match suffices
    EXPECT_EQ(post(apiMailMove, "alice", moveBody(toAlice, "archive", "outbox")).message(),
              "Folders not supported for outbox items");
    EXPECT_EQ(queued(toAlice), "1");
    EXPECT_EQ(post(apiMailMove, "alice", moveBody(999, "trash", "outbox")).message(), "Email not found");
    EXPECT_TRUE(post(apiMailMove, "alice", moveBody(toAlice, "trash", "outbox")).success());
    EXPECT_EQ(queued(toAlice), "0");
}

TEST_F(MovingTest, MoveReportsAFailedStatement) {
    int64_t id = addEmail("x@out.test", "alice@a.test");
    context_.db->exec("CREATE TRIGGER refuse BEFORE UPDATE ON emails BEGIN SELECT RAISE(ABORT, 'frozen'); END");
    // The trigger's RAISE message is appended to "Failed to move: ".
    EXPECT_EQ(post(apiMailMove, "alice", moveBody(id, "archive", "inbox")).message(), "Failed to move: frozen");
}

// The list mixes a duplicate, someone else's row and a missing id; the request still succeeds and
// moves only alice's rows. a2 moves although it sits in "sent", so from_folder does not filter the
// rows.
TEST_F(MovingTest, BulkMove) {
    int64_t a1 = addEmail("x@out.test", "alice@a.test", "inbox");
    int64_t a2 = addEmail("alice@a.test", "x@out.test", "sent");
    int64_t b1 = addEmail("x@out.test", "bob@b.test", "inbox");
    EXPECT_TRUE(post(apiMailBulkMove, "alice", bulkBody({a1, b1, a2, a1, 999}, "archive", "inbox")).success());
    EXPECT_EQ(folderOf(a1), "archive");
    EXPECT_EQ(folderOf(a2), "archive");
    EXPECT_EQ(folderOf(b1), "inbox");

    // Trash to trash deletes for good, whatever folder the rows are in.
    EXPECT_TRUE(post(apiMailBulkMove, "alice", bulkBody({a1, b1}, "trash", "trash")).success());
    // Deleted, so folderOf finds no row.
    EXPECT_EQ(folderOf(a1), "");
    // Bob's row is silently skipped for alice, then deleted by root.
    EXPECT_EQ(folderOf(b1), "inbox");
    EXPECT_TRUE(post(apiMailBulkMove, "root", bulkBody({b1}, "trash", "trash")).success());
    EXPECT_EQ(folderOf(b1), "");

    // For queued items a non-trash bulk move succeeds but does nothing; trash deletes them.
    int64_t q = addQueued("alice@a.test", "r@out.test");
    EXPECT_TRUE(post(apiMailBulkMove, "alice", bulkBody({q}, "archive", "outbox")).success());
    EXPECT_EQ(queued(q), "1");
    EXPECT_TRUE(post(apiMailBulkMove, "alice", bulkBody({q}, "trash", "outbox")).success());
    EXPECT_EQ(queued(q), "0");
}

TEST_F(MovingTest, BulkMoveRequestForms) {
    // An empty or missing id list is a successful no-op; a string element, a fraction, a
    // non-array, broken JSON or an empty body is refused.
    EXPECT_TRUE(post(apiMailBulkMove, "alice", R"({"ids":[],"folder":"trash"})").success());
    EXPECT_TRUE(post(apiMailBulkMove, "alice", R"({"folder":"trash"})").success());
    for (const char* body : {R"({"ids":[1,"2"]})", R"({"ids":[1.5]})", R"({"ids":"1"})", "[", ""})
        EXPECT_EQ(post(apiMailBulkMove, "alice", body).message(), "Invalid request") << body;
}

// The trigger plants a row whose parent does not exist; with deferred checking the update itself
// passes and only COMMIT fails.
TEST_F(MovingTest, BulkMoveReportsAFailedCommit) {
    int64_t id = addEmail("x@out.test", "alice@a.test");
    // A deferred foreign-key violation surfaces only at COMMIT.
    context_.db->exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    context_.db->exec("CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    context_.db->exec("CREATE TRIGGER orphan AFTER UPDATE ON emails BEGIN INSERT INTO child VALUES (42); END");
    // Foreign keys are enforced per connection: switch them on for every pooled one.
    std::vector<db::Lease> leases;
    for (int i = 0; i < db::kMaxPoolConnections; ++i) {
        leases.push_back(context_.db->acquire());
        leases.back()->exec("PRAGMA foreign_keys = ON");
    }
    // Returns the connections, now with foreign keys on, for the handler to use.
    leases.clear();
    Answer answer = post(apiMailBulkMove, "alice", bulkBody({id}, "archive", "inbox"));
    EXPECT_EQ(answer.message(), "Commit error: FOREIGN KEY constraint failed");
    // The failed commit must undo the folder change.
    EXPECT_EQ(folderOf(id), "inbox");  // rolled back
}

// Retry resets status to pending, attempts to 0 and last_error to empty. Only an exact bare sender
// grants access, and a missing id is denied for alice but is a successful no-op for root.
TEST_F(MovingTest, Retry) {
    int64_t sent = addQueued("alice@a.test", "r@out.test", "sent");
    context_.db->exec("UPDATE outbox SET attempts = 3, last_error = 'boom' WHERE id = ?", {sent});
    int64_t display = addQueued("Alice <alice@a.test>", "r@out.test", "failed");
    EXPECT_TRUE(post(apiMailOutboxRetry, "alice", fmt::format(R"({{"id":{}}})", sent)).success());
    EXPECT_EQ(scalar("SELECT status || '/' || attempts || '/' || last_error FROM outbox WHERE id = ?", {sent}),
              "pending/0/");
    EXPECT_EQ(post(apiMailOutboxRetry, "alice", fmt::format(R"({{"id":{}}})", display)).message(), "Permission denied");
    EXPECT_EQ(post(apiMailOutboxRetry, "alice", R"({"id":999})").message(), "Permission denied");
    EXPECT_TRUE(post(apiMailOutboxRetry, "root", R"({"id":999})").success());
    EXPECT_EQ(post(apiMailOutboxRetry, "alice", "nope").message(), "Invalid request");
}

}  // namespace
}  // namespace vx::api::testing_support
