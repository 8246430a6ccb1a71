/*
 * Exercises the SQLite wrapper. It checks that pooled connections come up in WAL mode with the
 * configured busy timeout, that each parameter kind binds and reads back, that a Transaction not
 * committed rolls back when it goes out of scope, and that many threads can insert at once without
 * a failure. openTemp creates the config directory, then opens mailDb and fails the test if open
 * returns nothing; countRows reads the row count of table t on whatever connection the Database
 * hands out.
 */
#include "core/db.h"

#include "temp_root.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vx::db {
namespace {

std::shared_ptr<Database> openTemp(const test::TempRoot& root) {
    std::filesystem::create_directories(root.layout().configDir());
    DbStatus status;
    auto database = Database::open(root.layout().mailDb(), status);
    EXPECT_TRUE(database) << status.message;
    return database;
}

// Stays -1 if the callback never runs, for example when the query fails.
int64_t countRows(Database& database) {
    int64_t count = -1;
    database.query("SELECT COUNT(*) FROM t", {}, [&](const Row& row) { count = row.integer(0); });
    return count;
}

TEST(Database, ConnectionsUseWalAndBusyTimeout) {
    test::TempRoot root;
    auto database = openTemp(root);
    auto lease = database->acquire();
    std::string mode;
    lease->query("PRAGMA journal_mode", {}, [&](const Row& row) { mode = *row.text(0); });
    EXPECT_EQ(mode, "wal");
    int64_t timeout = 0;
    lease->query("PRAGMA busy_timeout", {}, [&](const Row& row) { timeout = row.integer(0); });
    EXPECT_EQ(timeout, kBusyTimeoutMs);
}

TEST(Database, ParamsRoundTripEveryKind) {
    test::TempRoot root;
    auto database = openTemp(root);
    ASSERT_TRUE(database->exec("CREATE TABLE v (a, b, c, d, e)"));
    // Uses the length constructor because a C string would stop at the NUL, leaving 1 byte instead
    // of 3.
    std::string bytes("x\0y", 3);
    // Wrapping the bytes in Blob makes them bind as a blob, as typeof(e) confirms, instead of as
    // text.
    ASSERT_TRUE(database->exec("INSERT INTO v VALUES (?, ?, ?, ?, ?)",
                               {nullptr, 42, 1.5, "text", Blob{bytes}}));
    database->query("SELECT typeof(a), b, c, d, e, typeof(e) FROM v", {}, [&](const Row& row) {
        EXPECT_EQ(*row.text(0), "null");
        EXPECT_EQ(row.integer(1), 42);
        EXPECT_DOUBLE_EQ(row.real(2), 1.5);
        EXPECT_EQ(*row.text(3), "text");
        EXPECT_EQ(row.blob(4), bytes);
        EXPECT_EQ(*row.text(5), "blob");
    });
    // Failure comes back as a false DbStatus whose message carries SQLite's text.
    DbStatus bad = database->exec("SELECT * FROM missing_table");
    EXPECT_FALSE(bad);
    EXPECT_NE(bad.message.find("no such table"), std::string::npos);
}

TEST(Database, UncommittedTransactionRollsBackAndKeepsItsConnection) {
    test::TempRoot root;
    auto database = openTemp(root);
    ASSERT_TRUE(database->exec("CREATE TABLE t (x)"));
    {
        auto lease = database->acquire();
        // The transaction is never committed here, so leaving the scope must roll both inserts
        // back. While the lease is held, countRows runs on another connection and sees 0 rows.
        Transaction transaction(*lease);
        ASSERT_TRUE(transaction.beginStatus());
        lease->exec("INSERT INTO t VALUES (1)");
        lease->exec("INSERT INTO t VALUES (2)");
        // Another connection does not see uncommitted rows.
        EXPECT_EQ(countRows(*database), 0);
    }
    EXPECT_EQ(countRows(*database), 0);
    {
        auto lease = database->acquire();
        Transaction transaction(*lease);
        lease->exec("INSERT INTO t VALUES (3)");
        // After commit, the single row stays visible once the lease is released.
        ASSERT_TRUE(transaction.commit());
    }
    EXPECT_EQ(countRows(*database), 1);
}

TEST(Database, ManyThreadsWriteConcurrently) {
    test::TempRoot root;
    auto database = openTemp(root);
    ASSERT_TRUE(database->exec("CREATE TABLE t (x)"));
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int t = 0; t < 24; ++t)  // more threads than pooled connections
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                if (!database->exec("INSERT INTO t VALUES (?)", {t * 100 + i})) ++failures;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(countRows(*database), 600);
}

}  // namespace
}  // namespace vx::db
