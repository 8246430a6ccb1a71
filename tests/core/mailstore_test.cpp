/*
 * Checks that initDB builds the mail schema on a fresh start, enforces unique addresses, upgrades
 * an older database file by adding columns, leaves existing data alone on a second start, and
 * returns null when the file cannot be opened. QuietLog captures log output for as long as it
 * lives, so a test can search the messages initDB wrote. columns lists a table's column names in
 * declared order for comparison with the expected schema.
 */
#include "core/mailstore.h"

#include "core/log.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace vx {
namespace {

std::vector<std::string> columns(db::Database& database, const std::string& table) {
    std::vector<std::string> names;
    database.query("SELECT name FROM pragma_table_info(?)", {table},
                   [&](const db::Row& row) { names.push_back(*row.text(0)); });
    return names;
}

// Redirects the log on construction and restores the default and closes the file on destruction;
// it must be created before initDB for that call's lines to be caught.
struct QuietLog {
    QuietLog() : capture(std::tmpfile()) { setLogStream(capture); }
    ~QuietLog() {
        setLogStream(nullptr);
        std::fclose(capture);
    }
    std::string text() {
        // The flush pushes buffered writes into the file before reading, and the rewind makes each
        // call read from the start.
        std::fflush(capture);
        std::rewind(capture);
        std::string all;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, capture)) all += buffer;
        return all;
    }
    std::FILE* capture;
};

TEST(InitDB, FreshStartCreatesEveryTable) {
    test::TempRoot root;
    QuietLog log;
    auto database = initDB(root.layout());
    ASSERT_TRUE(database);
    EXPECT_EQ(columns(*database, "emails"),
              (std::vector<std::string>{"id", "sender", "recipient", "subject", "body", "raw_content",
                                        "received_at", "is_read", "folder", "file_path"}));
    EXPECT_EQ(columns(*database, "outbox"),
              (std::vector<std::string>{"id", "sender", "recipient", "cc", "bcc", "subject", "body",
                                        "attachment_paths", "status", "attempts", "last_error", "created_at"}));
    EXPECT_EQ(columns(*database, "mail_config"), (std::vector<std::string>{"key", "value"}));
    EXPECT_EQ(columns(*database, "mail_addresses"),
              (std::vector<std::string>{"address", "domain", "local_part", "full_name", "owner", "created_at"}));
    std::string expected = "[DB] Database initialized at " + root.layout().mailDb().string() + "\n";
    std::string text = log.text();
    EXPECT_NE(text.find(expected), std::string::npos);
    // find equal to rfind means the initialization message appears only once.
    EXPECT_EQ(text.find("[DB] Database initialized"), text.rfind("[DB] Database initialized"));
}

TEST(InitDB, UniqueViolationNamesUnique) {
    test::TempRoot root;
    QuietLog log;
    auto database = initDB(root.layout());
    ASSERT_TRUE(database);
    const char* insert = "INSERT INTO mail_addresses (address, owner) VALUES (?, ?)";
    ASSERT_TRUE(database->exec(insert, {"a@x.test", "alice"}));
    // Repeating the address with a different owner must fail, and the message must name the UNIQUE
    // constraint.
    db::DbStatus status = database->exec(insert, {"a@x.test", "bob"});
    EXPECT_FALSE(status);
    EXPECT_NE(status.message.find("UNIQUE"), std::string::npos) << status.message;
}

TEST(InitDB, OlderFileGainsColumnsAndOldRowsReadInbox) {
    test::TempRoot root;
    std::filesystem::create_directories(root.layout().configDir());
    {
        db::DbStatus status;
        auto old = db::Connection::open(root.layout().mailDb(), status);
        ASSERT_TRUE(old);
        ASSERT_TRUE(old->execScript(
            "CREATE TABLE emails ( id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT, recipient TEXT, "
            "subject TEXT, body TEXT, raw_content BLOB, received_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
            "is_read INTEGER DEFAULT 0 );"
            "INSERT INTO emails (sender, recipient, subject, body) VALUES ('a@x', 'b@y', 'old', 'body');"
            "CREATE TABLE outbox ( id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT, recipient TEXT, "
            "subject TEXT, body TEXT, status TEXT DEFAULT 'pending', attempts INTEGER DEFAULT 0, "
            "last_error TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP );"
            "INSERT INTO outbox (sender, recipient, subject, body) VALUES ('a@x', 'c@z', 's', 'b');"));
    }
    QuietLog log;
    auto database = initDB(root.layout());
    ASSERT_TRUE(database);
    std::string folder, filePathType;
    database->query("SELECT folder, typeof(file_path) FROM emails", {}, [&](const db::Row& row) {
        folder = *row.text(0);
        filePathType = *row.text(1);
    });
    // The pre-existing email picks up folder "inbox" and a NULL file_path, and the outbox row's
    // new columns are all NULL.
    EXPECT_EQ(folder, "inbox");
    EXPECT_EQ(filePathType, "null");
    int64_t nullCc = -1;
    database->query("SELECT COUNT(*) FROM outbox WHERE cc IS NULL AND bcc IS NULL AND attachment_paths IS NULL",
                    {}, [&](const db::Row& row) { nullCc = row.integer(0); });
    EXPECT_EQ(nullCc, 1);
    EXPECT_EQ(log.text().find("Fatal"), std::string::npos);
}

TEST(InitDB, SecondStartChangesNothing) {
    test::TempRoot root;
    QuietLog log;
    {
        auto database = initDB(root.layout());
        ASSERT_TRUE(database);
        database->exec("INSERT INTO emails (sender) VALUES ('kept@x')");
    }
    auto again = initDB(root.layout());
    ASSERT_TRUE(again);
    int64_t rows = 0;
    again->query("SELECT COUNT(*) FROM emails", {}, [&](const db::Row& row) { rows = row.integer(0); });
    EXPECT_EQ(rows, 1);
}

TEST(InitDB, UnopenableFileIsFatal) {
    test::TempRoot root;
    // A directory in the database file's place makes opening or table creation fail; either fatal
    // message is accepted.
    std::filesystem::create_directories(root.layout().mailDb());  // a directory in the file's place
    QuietLog log;
    EXPECT_EQ(initDB(root.layout()), nullptr);
    std::string text = log.text();
    EXPECT_TRUE(text.find("[DB] Fatal error opening database: ") != std::string::npos ||
                text.find("[DB] Fatal error creating table: ") != std::string::npos)
        << text;
}

}  // namespace
}  // namespace vx
