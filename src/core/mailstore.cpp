// Schema creation and migration of the mail store. The statements and their
// order are fixed: files written by earlier versions must keep opening.
#include "core/mailstore.h"

#include "core/log.h"

#include <sys/stat.h>

namespace vx {
namespace {
const char* const kCreateEmails =
    "CREATE TABLE IF NOT EXISTS emails ( id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT, "
    "recipient TEXT, subject TEXT, body TEXT, raw_content BLOB, received_at TIMESTAMP DEFAULT "
    "CURRENT_TIMESTAMP, is_read INTEGER DEFAULT 0, folder TEXT DEFAULT 'inbox', file_path TEXT )";

const char* const kCreateOutbox =
    "CREATE TABLE IF NOT EXISTS outbox ( id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT, "
    "recipient TEXT, cc TEXT, bcc TEXT, subject TEXT, body TEXT, attachment_paths TEXT, status "
    "TEXT DEFAULT 'pending', attempts INTEGER DEFAULT 0, last_error TEXT, created_at TIMESTAMP "
    "DEFAULT CURRENT_TIMESTAMP )";

// The panel does not create mail_addresses; we do when it is missing, and
// never alter one that exists.
const char* const kCreateMailAddresses =
    "CREATE TABLE IF NOT EXISTS mail_addresses ( address TEXT UNIQUE, domain TEXT, "
    "local_part TEXT, full_name TEXT, owner TEXT, created_at TEXT )";

// Indexes for the access tests and folder listings; IF NOT EXISTS keeps
// them harmless on a table that the panel created with its own.
// The folder list orders by its result column "received_at", which is
// datetime(received_at), so only an index on that expression yields rows in
// order; with sender and recipient in it, the access test of an ordinary user
// is decided from the index before a row (with its body) is read. The
// counters scan (folder, is_read, sender, recipient) without touching rows.
// The access tests' subqueries read address and domain from the owner index.
// Measured on 100,000 emails / 50 users (bench/api, sqlite3 shell): list
// 700 ms -> 17 ms, counters 950 ms -> 260 ms for an ordinary user.
const char* const kIndexes[] = {
    "DROP INDEX IF EXISTS idx_mail_addresses_owner",
    "CREATE INDEX IF NOT EXISTS idx_mail_addresses_owner_address ON mail_addresses(owner, address, domain)",
    "CREATE INDEX IF NOT EXISTS idx_mail_addresses_domain ON mail_addresses(domain)",
    "DROP INDEX IF EXISTS idx_emails_folder_received",
    "CREATE INDEX IF NOT EXISTS idx_emails_folder_time ON emails(folder, datetime(received_at), sender, recipient)",
    "CREATE INDEX IF NOT EXISTS idx_emails_folder_unread ON emails(folder, is_read, sender, recipient)",
    "CREATE INDEX IF NOT EXISTS idx_outbox_status_created ON outbox(status, created_at)",
};
}  // namespace

std::shared_ptr<db::Database> initDB(const FileLayout& layout) {
    std::error_code ignored;
    std::filesystem::create_directories(layout.configDir(), ignored);
    ::chmod(layout.configDir().c_str(), 0755);

    db::DbStatus status;
    auto database = db::Database::open(layout.mailDb(), status);
    if (!database) {
        logf("[DB] Fatal error opening database: {}", status.message);
        return nullptr;
    }
    auto connection = database->acquire();
    if (status = connection->exec(kCreateEmails); !status) {
        logf("[DB] Fatal error creating table: {}", status.message);
        return nullptr;
    }
    // On a current file each of these fails because the column exists.
    connection->exec("ALTER TABLE emails ADD COLUMN folder TEXT DEFAULT 'inbox'");
    connection->exec("ALTER TABLE emails ADD COLUMN file_path TEXT");
    logf("[DB] Database initialized at {}", layout.mailDb().string());

    connection->exec(kCreateOutbox);
    connection->exec("ALTER TABLE outbox ADD COLUMN cc TEXT");
    connection->exec("ALTER TABLE outbox ADD COLUMN bcc TEXT");
    connection->exec("ALTER TABLE outbox ADD COLUMN attachment_paths TEXT");
    connection->exec("CREATE TABLE IF NOT EXISTS mail_config ( key TEXT PRIMARY KEY, value TEXT )");
    connection->exec(kCreateMailAddresses);
    for (const char* index : kIndexes) connection->exec(index);
    return database;
}

}  // namespace vx
