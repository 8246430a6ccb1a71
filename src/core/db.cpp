// SQLite connection pool and statement helpers. Reports failures as DbStatus;
// never throws.
#include "core/db.h"

#include <sqlite3.h>

#include <cassert>
#include <chrono>
#include <thread>

namespace vx::db {

int Row::columnCount() const { return sqlite3_column_count(statement_); }
bool Row::isNull(int column) const { return type(column) == SQLITE_NULL; }
int64_t Row::integer(int column) const { return sqlite3_column_int64(statement_, column); }
double Row::real(int column) const { return sqlite3_column_double(statement_, column); }
int Row::type(int column) const { return sqlite3_column_type(statement_, column); }

// Copies the view into an owned string, so the result outlives the row.
std::optional<std::string> Row::text(int column) const {
    auto view = textView(column);
    if (!view) return std::nullopt;
    return std::string(*view);
}

std::optional<std::string_view> Row::textView(int column) const {
    if (isNull(column)) return std::nullopt;
    // Text is fetched before its byte count, the order SQLite requires for the count to match the
    // returned text. A null pointer reads as an empty view.
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string_view(data, size) : std::string_view();
}

std::string Row::blob(int column) const {
    auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    int size = sqlite3_column_bytes(statement_, column);
    // A zero-length blob comes back as a null pointer, which is read here as an empty string.
    return std::string(data ? data : "", size);
}

std::unique_ptr<Connection> Connection::open(const std::filesystem::path& path, DbStatus& status,
                                             bool readOnly) {
    sqlite3* handle = nullptr;
    // NOMUTEX drops SQLite's per-connection locking; the pool hands each connection to one thread
    // at a time instead.
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A handle may exist even when opening fails. Its message is used when present, otherwise
        // the generic text for the code, and the handle is then closed.
        status = {rc, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)};
        sqlite3_close_v2(handle);
        return nullptr;
    }
    // Keeps result codes at their primary values, so DbStatus::code compares with the plain
    // SQLITE_ constants.
    sqlite3_extended_result_codes(handle, 0);
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    std::unique_ptr<Connection> connection(new Connection(handle));
    if (!readOnly) {
        // WAL lets readers run beside the one writer; FULL makes every commit
        // durable before we acknowledge what it stored.
        status = connection->execScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
        if (!status) return nullptr;
    }
    // Clears any status the caller passed in, so success always reads as code 0.
    status = {};
    return connection;
}

Connection::~Connection() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
}

DbStatus Connection::error() const { return {sqlite3_errcode(db_), sqlite3_errmsg(db_)}; }

sqlite3_stmt* Connection::prepared(std::string_view sql, DbStatus& status) {
    std::string key(sql);
    // Statements are cached by their exact SQL text, so the same query spelled two ways is
    // prepared twice.
    if (auto it = statements_.find(key); it != statements_.end()) return it->second;
    sqlite3_stmt* statement = nullptr;
    // Only the first statement of the text is compiled; text with several statements goes through
    // execScript.
    int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) {
        status = error();
        sqlite3_finalize(statement);
        return nullptr;
    }
    if (statement == nullptr) {  // empty or comment-only text
        status = {SQLITE_MISUSE, "empty statement"};
        return nullptr;
    }
    statements_.emplace(std::move(key), statement);
    return statement;
}

namespace {
// SQLite parameter indexes start at 1. Text and blobs are bound without a copy, so their bytes
// must stay alive until the run ends.
int bindParam(sqlite3_stmt* statement, int index, const Param& param) {
    switch (param.kind()) {
        case Param::Kind::Null: return sqlite3_bind_null(statement, index);
        case Param::Kind::Integer: return sqlite3_bind_int64(statement, index, param.integer());
        case Param::Kind::Real: return sqlite3_bind_double(statement, index, param.real());
        case Param::Kind::Text:
            return sqlite3_bind_text64(statement, index, param.text().data(), param.text().size(),
                                       SQLITE_STATIC, SQLITE_UTF8);
        case Param::Kind::Blob:
            return sqlite3_bind_blob64(statement, index, param.text().data(), param.text().size(),
                                       SQLITE_STATIC);
    }
    return SQLITE_MISUSE;
}

// Resets and unbinds a cached statement on every way out of a run.
struct StatementReset {
    sqlite3_stmt* statement;
    ~StatementReset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};
}  // namespace

DbStatus Connection::run(std::string_view sql, Params params, const RowHandler* onRow) {
    DbStatus status;
    sqlite3_stmt* statement = prepared(sql, status);
    if (!statement) return status;
    // Created only after a successful prepare, so the reset runs on every return below and leaves
    // the cached statement ready for the next call.
    StatementReset reset{statement};
    int index = 1;
    for (const Param& param : params) {
        // Passing more parameters than the statement has placeholders makes a bind fail, and that
        // error is returned.
        if (bindParam(statement, index++, param) != SQLITE_OK) return error();
    }
    while (true) {
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) {
            // sqlite3_reset reports the real error code for the failed step.
            sqlite3_reset(statement);
            return error();
        }
        // Row only wraps the statement pointer, so it is valid only during this call.
        if (onRow) (*onRow)(Row(statement));
    }
}

DbStatus Connection::exec(std::string_view sql, Params params) { return run(sql, params, nullptr); }

DbStatus Connection::query(std::string_view sql, Params params, const RowHandler& onRow) {
    return run(sql, params, &onRow);
}

DbStatus Connection::execScript(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    DbStatus status;
    if (rc != SQLITE_OK) status = {rc, message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return status;
}

int64_t Connection::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Lease::~Lease() {
    if (connection_) owner_->release(std::move(connection_));
}

std::shared_ptr<Database> Database::open(const std::filesystem::path& path, DbStatus& status) {
    auto first = Connection::open(path, status);
    if (!first) return nullptr;
    auto database = std::shared_ptr<Database>(new Database());
    database->path_ = path;
    database->idle_.push_back(std::move(first));
    // The first connection shows the file opens, and it starts the pool as one idle connection.
    database->openConnections_ = 1;
    return database;
}

Lease Database::acquire() {
    std::unique_lock lock(mutex_);
    // Reuses the most recently released connection first. Otherwise it opens a new one while under
    // the cap of 16, or else waits for a release.
    while (true) {
        if (!idle_.empty()) {
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(connection));
        }
        if (openConnections_ < kMaxPoolConnections) {
            ++openConnections_;
            // The count is raised before unlocking, so parallel callers cannot overshoot the cap
            // while this one opens the file.
            lock.unlock();
            DbStatus status;
            auto connection = Connection::open(path_, status);
            if (connection) return Lease(this, std::move(connection));
            lock.lock();
            // The open failed; while other connections are still out, the loop waits for one of
            // them to come back.
            --openConnections_;
            // Fall through and wait for a pooled connection instead.
            if (openConnections_ == 0) {
                // Nothing will ever be released; retry opening after a pause.
                lock.unlock();
                // With no connection open anywhere, no release can ever wake the wait, so the loop
                // sleeps 50 ms and tries to open again.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                lock.lock();
                continue;
            }
        }
        available_.wait(lock);
    }
}

void Database::release(std::unique_ptr<Connection> connection) {
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
    }
    // Notified after the lock is dropped, so the woken thread does not block on the mutex at once.
    available_.notify_one();
}

DbStatus Database::exec(std::string_view sql, Params params) {
    // The lease lives until the statement finishes and then returns the connection to the pool.
    Lease connection = acquire();
    return connection->exec(sql, params);
}

DbStatus Database::query(std::string_view sql, Params params, const RowHandler& onRow) {
    Lease connection = acquire();
    return connection->query(sql, params, onRow);
}

Transaction::Transaction(Connection& connection) : connection_(connection) {
    begin_ = connection_.exec("BEGIN IMMEDIATE");
    // open_ is set only when BEGIN succeeded, so a failed start is neither committed nor rolled
    // back; callers check beginStatus().
    open_ = begin_.ok();
}

Transaction::~Transaction() {
    if (open_) connection_.exec("ROLLBACK");
}

DbStatus Transaction::commit() {
    assert(open_);
    DbStatus status = connection_.exec("COMMIT");
    // A failed COMMIT leaves open_ set, so the destructor still issues ROLLBACK.
    if (status) open_ = false;
    return status;
}

}  // namespace vx::db
