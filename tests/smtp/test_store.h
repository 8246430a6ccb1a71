// A temporary home with a mail store and mail_addresses rows, for tests that
// need the real SQLite schema.
#pragma once

#include "core/db.h"
#include "core/layout.h"
#include "core/log.h"
#include "core/mailstore.h"
#include "core/service.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace vx::smtp::testing {

// Gives each test its own home directory under /tmp, a database initialised there, and a temporary
// file that captures the log. The destructor undoes these steps in reverse order.
class TestStore {
public:
    // The log stream is redirected before initDB runs, so anything logged while the database is
    // set up goes to the temporary file and not to the test output. IF NOT EXISTS lets the
    // statement succeed whether or not initDB has already created the table.
    TestStore() {
        char pattern[] = "/tmp/vx-smtp-XXXXXX";
        root_ = ::mkdtemp(pattern);
        quietLog_ = std::tmpfile();
        setLogStream(quietLog_);
        context.layout.home = root_;
        context.db = initDB(context.layout);
        context.db->exec(
            "CREATE TABLE IF NOT EXISTS mail_addresses ( address TEXT UNIQUE, domain TEXT, local_part TEXT, "
            "full_name TEXT, owner TEXT, created_at TEXT )");
    }
    ~TestStore() {
        // The database handle is released before its directory is removed. The log stream is
        // detached before its FILE is closed, so no later log line writes to a closed stream.
        context.db.reset();
        setLogStream(nullptr);
        std::fclose(quietLog_);
        std::filesystem::remove_all(root_);
    }

    void address(const std::string& address, const std::string& owner) {
        auto at = address.find('@');
        context.db->exec("INSERT INTO mail_addresses VALUES (?, ?, ?, '', ?, '2026-01-01 00:00:00')",
                         {address, address.substr(at + 1), address.substr(0, at), owner});
    }
    void user(const std::string& name, const std::string& recordJson) {
        // Writes recordJson unchanged as the named user's record file, creating the users
        // directory first if needed.
        std::filesystem::create_directories(context.layout.usersDir());
        std::ofstream(context.layout.userRecord(name)) << recordJson;
    }
    // Everything logged since construction.
    std::string log() {
        // Flushing pushes buffered log writes into the file, and rewinding lets the read loop
        // start at offset zero.
        std::fflush(quietLog_);
        std::rewind(quietLog_);
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, quietLog_)) > 0) text.append(buffer, n);
        // After reading, the position is moved back to the end. Later log writes then append to
        // the file instead of overwriting what was just read.
        std::fseek(quietLog_, 0, SEEK_END);
        return text;
    }
    long long count(const std::string& sql) {
        // Stays -1 when the query yields no rows. When it yields several rows, the first column of
        // the last row wins.
        long long value = -1;
        context.db->query(sql, {}, [&](const db::Row& row) { value = row.integer(0); });
        return value;
    }

    ServiceContext context;

private:
    std::filesystem::path root_;
    std::FILE* quietLog_;
};

}  // namespace vx::smtp::testing
