// Selection of due outbox rows and decoding of attachment lists.
#include "outbound/outbox.h"

#include "core/log.h"
#include "core/mailstore.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace vx::outbound;

TEST(SelectDueTasks, StatusAttemptsNullsAndTheLimitOfTen) {
    vx::outbound::testing::TempHome home;
    vx::setLogStream(std::tmpfile());
    auto db = vx::initDB(home.layout);
    vx::setLogStream(nullptr);
    ASSERT_TRUE(db);
    struct Row {
        const char* status;
        int attempts;
        const char* body;
    } rows[] = {
        {"sent", 0, "b"},    {"failed", 3, "b"},  {"pending", 5, "b"}, {"failed", 2, "b"}, {"pending", 0, nullptr},
        {"queued", 0, "b"},  {"pending", 0, "b"}, {"failed", 1, "b"},  {"pending", 0, "b"}, {"pending", 0, "b"},
        {"pending", 0, "b"}, {"pending", 0, "b"}, {"pending", 0, "b"}, {"pending", 0, "b"}, {"pending", 0, "b"},
    };
    for (const auto& row : rows) {
        vx::db::Param body = row.body ? vx::db::Param(row.body) : vx::db::Param(nullptr);
        db->exec("INSERT INTO outbox (sender, recipient, subject, body, status, attempts) "
                 "VALUES ('a@x.test', 'b@y.test', 's', ?, ?, ?)",
                 {body, row.status, row.attempts});
    }
    // Reverse insertion times, so an order taken from the (status, created_at)
    // index would differ from id order.
    db->exec("UPDATE outbox SET created_at = datetime('2030-01-01', '-' || id || ' minutes')");
    std::vector<int64_t> ids;
    for (const auto& task : selectDueTasks(*db)) {
        ids.push_back(task.ID);
        EXPECT_EQ(task.CC, "");
        EXPECT_EQ(task.AttachmentPaths, "");
    }
    // Ten due rows are selected; id 5 (NULL body) is one of them but skipped.
    EXPECT_EQ(ids, (std::vector<int64_t>{3, 4, 7, 8, 9, 10, 11, 12, 13}));
}

TEST(DecodeAttachmentPaths, Table) {
    std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"null", {}},
        {"not json", {}},
        {"{\"a\": 1}", {}},
        {"[1, \"/x\"]", {}},
        {"[]", {}},
        {"[\"/a/1_x.pdf\", \"/b/2_y\"]", {"/a/1_x.pdf", "/b/2_y"}},
    };
    for (const auto& [text, paths] : cases) EXPECT_EQ(decodeAttachmentPaths(text), paths) << text;
}
