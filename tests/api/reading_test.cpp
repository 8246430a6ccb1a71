// Reading an email or queued item, attachment download, marking unread.
#include "api_fixture.h"

#include <fmt/format.h>

#include <fstream>

namespace vx::api::testing_support {
namespace {

// Seeds two owners; each test adds its own emails or queued items.
class ReadingTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        addAddress("alice@a.test", "alice");
        addAddress("bob@b.test", "bob");
    }
    // The folder picks the table: only the exact value "outbox" reads the queue.
    std::string readBody(int64_t id, const std::string& folder = "inbox") {
        return fmt::format(R"({{"id":{},"folder":"{}"}})", id, folder);
    }
};

// The stored-email record leaves out is_read, status, last_error and file_path, and its
// attachments are null. Reading sets is_read to 1 and writes a log line with folder, id and user.
TEST_F(ReadingTest, ReadingAStoredEmailMarksItRead) {
    int64_t id = addEmail("x@out.test", "Alice <alice@a.test>");
    Answer answer = post(apiMailRead, "alice", readBody(id));
    ASSERT_TRUE(answer.success()) << answer.body;
    EXPECT_EQ(answer.json["data"]["attachments"], nullptr);
    auto email = answer.json["data"]["email"];
    EXPECT_EQ(email["recipient"], "Alice <alice@a.test>");
    EXPECT_EQ(email["received_at"], "2026-01-01 10:00:00");
    EXPECT_EQ(email["folder"], "inbox");
    for (const char* absent : {"is_read", "status", "last_error", "file_path"}) EXPECT_FALSE(email.contains(absent));
    EXPECT_EQ(scalar("SELECT is_read FROM emails WHERE id = ?", {id}), "1");
    EXPECT_NE(logText().find(fmt::format("[MAIL] Reading inbox item ID {} (User: alice)", id)), std::string::npos);
}

// Read access comes from a sender on an owned domain (either form), from the recipient address, or
// from root. is_read changes only when access is granted.
TEST_F(ReadingTest, StoredEmailAccessTable) {
    struct Case {
        std::string sender, recipient, user;
        bool granted;
    };
    const Case cases[] = {
        {"anyone@a.test", "z@c.test", "alice", true},            // sender on an owned domain
        {"\"X\" <anyone@a.test>", "z@c.test", "alice", true},    // same, display form
        {"x@out.test", "alice@a.test", "alice", true},
        {"x@out.test", "alice@a.test", "bob", false},
        {"x@out.test", "alice@a.test", "Root", false},
        {"x@out.test", "alice@a.test", "root", true},
    };
    for (const Case& c : cases) {
        int64_t id = addEmail(c.sender, c.recipient);
        Answer answer = post(apiMailRead, c.user, readBody(id, "Outbox"));  // only exact "outbox" means the queue
        EXPECT_EQ(answer.success(), c.granted) << c.sender << " / " << c.user;
        if (!c.granted) {
            EXPECT_EQ(answer.message(), "Permission denied");
        }
        EXPECT_EQ(scalar("SELECT is_read FROM emails WHERE id = ?", {id}), c.granted ? "1" : "0");
    }
}

// The stored JSON path list is answered as base names, while a "null" list or no list gives null.
// The queue needs the exact bare sender, so the display form is denied and logged, but root may
// read it.
TEST_F(ReadingTest, QueuedItemWithAttachments) {
    int64_t two = addQueued("alice@a.test", "r@out.test", "failed", R"(["/x/1_a.txt","/y/2_b.pdf"])");
    int64_t none = addQueued("alice@a.test", "r@out.test", "pending", "null");
    int64_t smtp = addQueued("alice@a.test", "r@out.test");
    int64_t display = addQueued("Alice <alice@a.test>", "r@out.test");

    Answer answer = post(apiMailRead, "alice", readBody(two, "outbox"));
    ASSERT_TRUE(answer.success()) << answer.body;
    EXPECT_EQ(answer.json["data"]["attachments"], nlohmann::json({"1_a.txt", "2_b.pdf"}));
    EXPECT_EQ(answer.json["data"]["email"]["folder"], "outbox");
    EXPECT_EQ(answer.json["data"]["email"]["status"], "failed");
    EXPECT_EQ(answer.json["data"]["email"]["last_error"], "");
    EXPECT_EQ(post(apiMailRead, "alice", readBody(none, "outbox")).json["data"]["attachments"], nullptr);
    EXPECT_EQ(post(apiMailRead, "alice", readBody(smtp, "outbox")).json["data"]["attachments"], nullptr);

    EXPECT_EQ(post(apiMailRead, "alice", readBody(display, "outbox")).message(), "Permission denied");
    EXPECT_NE(logText().find("[MAIL] Permission denied for user alice on sender Alice <alice@a.test>"),
              std::string::npos);
    EXPECT_TRUE(post(apiMailRead, "root", readBody(display, "outbox")).success());
}

// The message and the log line depend on which table was searched, for root as well as for an
// owner.
TEST_F(ReadingTest, MissingItemsAndBadBodies) {
    for (const char* user : {"root", "alice"}) {
        EXPECT_EQ(post(apiMailRead, user, readBody(999)).message(), "Email not found");
        EXPECT_EQ(post(apiMailRead, user, readBody(999, "outbox")).message(), "Outbox item not found");
    }
    std::string log = logText();
    EXPECT_NE(log.find("[MAIL] Email item 999 not found"), std::string::npos);
    EXPECT_NE(log.find("[MAIL] Outbox item 999 not found"), std::string::npos);
    // Each of these bodies fails decoding for both read and unread.
    for (const char* body : {"", "{\"id\":\"1\"}", "{\"id\":1.5}"}) {
        EXPECT_EQ(post(apiMailRead, "alice", body).message(), "Invalid request") << body;
        EXPECT_EQ(post(apiMailUnread, "alice", body).message(), "Invalid request") << body;
    }
}

// The stored list names one real file and a path in a missing subdirectory with the same base
// name.
TEST_F(ReadingTest, AttachmentDownload) {
    auto dir = root_ / "att";
    std::filesystem::create_directories(dir);
    for (const char* name : {"1_a.txt", "2_a.txt"}) std::ofstream(dir / name) << name;
    std::string paths = nlohmann::json({(dir / "1_a.txt").string(), (dir / "sub/1_a.txt").string()}).dump();
    int64_t id = addQueued("alice@a.test", "r@out.test", "sent", paths);

    struct Case {
        std::string user, query;
        unsigned status;
        std::string body;  // plain text or "" for an envelope/file
        std::string envelopeMessage = "";
    };
    // Missing id or file gives a plain 400. An unknown or differently cased name gives 404. Bob is
    // refused with a JSON envelope at status 200, even for a missing id. Root gets 404 for a
    // missing or non-numeric id. No case may serve a file.
    const Case cases[] = {
        {"alice", fmt::format("id={}", id), 400, "Missing params\n"},
        {"alice", fmt::format("id={}&file=", id), 400, "Missing params\n"},
        {"alice", "file=1_a.txt", 400, "Missing params\n"},
        {"alice", fmt::format("id={}&file=9_x.txt", id), 404, "Attachment not found\n"},
        {"alice", fmt::format("id={}&file=1_A.txt", id), 404, "Attachment not found\n"},
        {"bob", fmt::format("id={}&file=1_a.txt", id), 200, "", "Permission denied"},
        {"bob", "id=999&file=1_a.txt", 200, "", "Permission denied"},
        {"root", "id=999&file=1_a.txt", 404, "Attachment not found\n"},
        {"root", "id=abc&file=1_a.txt", 404, "Attachment not found\n"},
    };
    for (const Case& c : cases) {
        Answer answer = get(apiMailAttachment, c.user, c.query);
        EXPECT_EQ(answer.status, c.status) << c.user << " " << c.query;
        if (!c.body.empty()) {
            EXPECT_EQ(answer.body, c.body) << c.query;
        }
        if (!c.envelopeMessage.empty()) {
            EXPECT_EQ(answer.message(), c.envelopeMessage) << c.query;
        }
        EXPECT_FALSE(answer.response.file) << c.query;
    }
    // Two stored paths share the base name: the first is served.
    for (const char* user : {"alice", "root"}) {
        // Both alice and root must be served the first stored path, the file that exists.
        Answer answer = get(apiMailAttachment, user, fmt::format("id={}&file=1_a.txt", id));
        ASSERT_TRUE(answer.response.file) << user;
        EXPECT_EQ(answer.response.file->path, dir / "1_a.txt");
    }
}

// Unread needs the recipient match; being the sender is not enough. A missing id is denied for
// alice, while root gets success.
TEST_F(ReadingTest, MarkUnreadNeedsTheRecipient) {
    int64_t toAlice = addEmail("x@out.test", "\"A\" <alice@a.test>", "inbox", 1);
    int64_t fromAlice = addEmail("alice@a.test", "x@out.test", "sent", 1);
    EXPECT_TRUE(post(apiMailUnread, "alice", fmt::format(R"({{"id":{}}})", toAlice)).success());
    EXPECT_EQ(scalar("SELECT is_read FROM emails WHERE id = ?", {toAlice}), "0");
    EXPECT_EQ(post(apiMailUnread, "alice", fmt::format(R"({{"id":{}}})", fromAlice)).message(), "Permission denied");
    EXPECT_EQ(scalar("SELECT is_read FROM emails WHERE id = ?", {fromAlice}), "1");
    EXPECT_EQ(post(apiMailUnread, "alice", R"({"id":999})").message(), "Permission denied");
    EXPECT_TRUE(post(apiMailUnread, "root", R"({"id":999})").success());
}

TEST_F(ReadingTest, MarkUnreadReportsAFailedUpdate) {
    int64_t id = addEmail("x@out.test", "alice@a.test", "inbox", 1);
    context_.db->exec("CREATE TRIGGER refuse BEFORE UPDATE ON emails BEGIN SELECT RAISE(ABORT, 'read-only'); END");
    // The trigger's message follows "Failed to update: ".
    EXPECT_EQ(post(apiMailUnread, "root", fmt::format(R"({{"id":{}}})", id)).message(), "Failed to update: read-only");
}

}  // namespace
}  // namespace vx::api::testing_support
