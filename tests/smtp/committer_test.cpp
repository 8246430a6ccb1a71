// Message intake into a real store: raw copies, rows per recipient, the
// outbox path, per-row failures inside a group commit.
#include "smtp/committer.h"
#include "smtp/intake.h"
#include "test_store.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace vx::smtp {
namespace {

// The intake tests expect the subject "Greetings" and the body "Hello\r\n" to be extracted from
// this message.
const std::string kMessage = "Subject: Greetings\r\nFrom: x@y\r\n\r\nHello\r\n";

// The committer and intake are declared after the store, so they are built from its context and
// destroyed before it.
class IntakeTest : public ::testing::Test {
protected:
    testing::TestStore store;
    GroupCommitter committer{store.context.db};
    Intake intake{store.context, committer};

    void SetUp() override {
        store.address("alice@example.com", "alice");
        store.address("alias@example.com", "alice");
        store.address("carol@corp.test", "carol");
    }
    // The caller blocks on the future until intake calls back, so the promise on this stack frame
    // outlives the callback. An empty OpResult, meaning success, is expected every time.
    void deliver(Envelope envelope, const std::string& raw = kMessage) {
        std::promise<OpResult> promise;
        intake.deliver(envelope, std::make_shared<const std::string>(raw),
                       [&](OpResult result) { promise.set_value(result); });
        EXPECT_FALSE(promise.get_future().get());
    }
    // Returns an empty list when the owner's mail directory was never created, so no iterator is
    // opened on a missing directory.
    std::vector<std::filesystem::path> files(const std::string& owner) {
        std::vector<std::filesystem::path> out;
        auto dir = store.context.layout.userMailDir(owner);
        if (std::filesystem::exists(dir))
            for (auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path());
        return out;
    }
};

// Each recipient gets its own raw copy and its own row, even though both recipients belong to
// alice. The file name is digits, an underscore, then the sender with "@" turned into "_". Files
// are expected to be 0600 and the directory 0700.
TEST_F(IntakeTest, TwoLocalRecipientsOfOneOwnerGiveTwoFilesAndRows) {
    deliver({"sender@far.org", {"alice@example.com", "alias@example.com"}, false, ""});
    auto copies = files("alice");
    ASSERT_EQ(copies.size(), 2u);
    for (auto& path : copies) {
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(\d+_sender_far\.org\.eml)")));
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    struct stat dirInfo {};
    ::stat(store.context.layout.userMailDir("alice").c_str(), &dirInfo);
    EXPECT_EQ(dirInfo.st_mode & 0777, 0700u);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM emails WHERE folder = 'inbox' AND subject = 'Greetings' AND "
                          "body = 'Hello\r\n' AND is_read = 0 AND raw_content = CAST('" + kMessage + "' AS BLOB) "
                          "AND file_path LIKE '%/alice/.velarix/mail/%'"),
              2);
    // The logged size is the raw message length, taken here from kMessage.size().
    EXPECT_NE(store.log().find("[SMTP] Data received from sender@far.org (" + std::to_string(kMessage.size()) +
                               " bytes). Subject: Greetings"),
              std::string::npos);
}

// Both "@" and "/" become "_", so "../../etc/x@y" stays a single name component, and an empty
// sender still gives a usable name such as "7_.eml".
TEST_F(IntakeTest, RawCopyNameIsOneComponent) {
    EXPECT_EQ(rawCopyName(123, "a@b.c"), "123_a_b.c.eml");
    EXPECT_EQ(rawCopyName(7, ""), "7_.eml");
    EXPECT_EQ(rawCopyName(9, "../../etc/x@y"), "9_.._.._etc_x_y.eml");
}

// With the authenticated flag set and user carol, the local recipient is stored in the inbox. The
// outside recipient is queued as pending with zero attempts and cc NULL. It also gets a read
// "sent" copy with an empty file path.
TEST_F(IntakeTest, OutsideRecipientIsQueuedWithSentCopy) {
    deliver({"carol@corp.test", {"alice@example.com", "friend@outside.net"}, true, "carol"});
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM emails WHERE folder = 'inbox' AND recipient = 'alice@example.com'"), 1);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM outbox WHERE status = 'pending' AND attempts = 0 AND "
                          "recipient = 'friend@outside.net' AND sender = 'carol@corp.test' AND cc IS NULL"),
              1);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM emails WHERE folder = 'sent' AND is_read = 1 AND file_path = '' AND "
                          "recipient = 'friend@outside.net'"),
              1);
    EXPECT_NE(store.log().find("[SMTP] External mail from carol@corp.test to friend@outside.net queued in outbox"),
              std::string::npos);
}

// root has no address in this store, so only the outbox row is written and no sent copy is stored.
TEST_F(IntakeTest, UserWithoutAddressesGetsNoSentCopy) {
    deliver({"x@y.z", {"friend@outside.net"}, true, "root"});
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM outbox"), 1);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM emails"), 0);
}

TEST_F(IntakeTest, FailedInsertIsLoggedAndOthersStillStored) {
    store.context.db->exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON emails WHEN NEW.recipient = 'alias@example.com' "
        "BEGIN SELECT RAISE(ABORT, 'store refused'); END");
    deliver({"s@far.org", {"alias@example.com", "alice@example.com"}, false, ""});
    EXPECT_NE(store.log().find("[DB] Error storing email: store refused"), std::string::npos);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM emails"), 1);
}

// With 8 threads of 25 deliveries each, 200 rows and 200 files are expected. Each deliver waits
// for its completion, so the counts must already be final once the threads are joined.
TEST_F(IntakeTest, ConcurrentSessionsAreAllCommittedBeforeCompletion) {
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) deliver({"s@far.org", {"alice@example.com"}, false, ""});
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM emails"), kThreads * kEach);
    EXPECT_EQ(files("alice").size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vx::smtp
