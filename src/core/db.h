// The shared database handle: a small pool of SQLite connections to one file,
// safe for use from many threads at once. Every connection is opened with a
// 5000 ms busy time-out, the write-ahead log and synchronous=FULL. A thread
// leases a whole connection (Database::acquire) for a statement or for an
// explicit Transaction, so a transaction keeps one connection for its life.
// Errors are returned as DbStatus values carrying SQLite's own message text
// (for example "UNIQUE constraint failed: mail_addresses.address").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vx::db {

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr int kMaxPoolConnections = 16;

struct DbStatus {
    int code = 0;  // SQLITE_OK
    std::string message;
    bool ok() const { return code == 0; }
    explicit operator bool() const { return ok(); }
};

// Marks bytes to be bound as a BLOB rather than TEXT.
struct Blob {
    std::string_view bytes;
};

// One statement parameter; built implicitly from the usual C++ values.
class Param {
public:
    enum class Kind { Null, Integer, Real, Text, Blob };
    Param(std::nullptr_t) {}
    Param(bool v) : kind_(Kind::Integer), integer_(v ? 1 : 0) {}
    Param(int v) : kind_(Kind::Integer), integer_(v) {}
    Param(long v) : kind_(Kind::Integer), integer_(v) {}
    Param(long long v) : kind_(Kind::Integer), integer_(v) {}
    Param(unsigned v) : kind_(Kind::Integer), integer_(v) {}
    Param(double v) : kind_(Kind::Real), real_(v) {}
    Param(const char* v) : kind_(Kind::Text), text_(v) {}
    Param(std::string_view v) : kind_(Kind::Text), text_(v) {}
    Param(const std::string& v) : kind_(Kind::Text), text_(v) {}
    Param(Blob v) : kind_(Kind::Blob), text_(v.bytes) {}

    Kind kind() const { return kind_; }
    int64_t integer() const { return integer_; }
    double real() const { return real_; }
    std::string_view text() const { return text_; }

private:
    Kind kind_ = Kind::Null;
    int64_t integer_ = 0;
    double real_ = 0;
    std::string_view text_;  // must outlive the call it is passed to
};

using Params = std::initializer_list<Param>;

// A result row, valid only inside the callback that receives it.
class Row {
public:
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
    int columnCount() const;
    bool isNull(int column) const;
    int64_t integer(int column) const;
    double real(int column) const;
    // NULL reads as std::nullopt; every other type as its text form.
    std::optional<std::string> text(int column) const;
    // The same without a copy; valid until the statement steps on or this
    // column is read as another type.
    std::optional<std::string_view> textView(int column) const;
    std::string blob(int column) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int type(int column) const;

private:
    sqlite3_stmt* statement_;
};

using RowHandler = std::function<void(const Row&)>;

// One SQLite connection with a cache of prepared statements. Not thread-safe:
// only the thread that leased it uses it.
class Connection {
public:
    static std::unique_ptr<Connection> open(const std::filesystem::path& path, DbStatus& status,
                                            bool readOnly = false);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement to completion, discarding any rows.
    DbStatus exec(std::string_view sql, Params params = {});
    // Runs one statement and calls onRow for each result row.
    DbStatus query(std::string_view sql, Params params, const RowHandler& onRow);
    // Runs several semicolon-separated statements without parameters.
    DbStatus execScript(const std::string& sql);

    int64_t lastInsertId() const;
    int64_t changes() const;
    sqlite3* raw() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    DbStatus run(std::string_view sql, Params params, const RowHandler* onRow);
    sqlite3_stmt* prepared(std::string_view sql, DbStatus& status);
    DbStatus error() const;

    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

class Database;

// A leased connection; returns to the pool when destroyed.
class Lease {
public:
    Lease(Database* owner, std::unique_ptr<Connection> connection)
        : owner_(owner), connection_(std::move(connection)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

private:
    Database* owner_;
    std::unique_ptr<Connection> connection_;
};

class Database {
public:
    // Opens the first connection; fails when the file cannot be opened.
    static std::shared_ptr<Database> open(const std::filesystem::path& path, DbStatus& status);

    // Blocks while every pooled connection is in use.
    Lease acquire();

    DbStatus exec(std::string_view sql, Params params = {});
    DbStatus query(std::string_view sql, Params params, const RowHandler& onRow);

    const std::filesystem::path& path() const { return path_; }

private:
    friend class Lease;
    void release(std::unique_ptr<Connection> connection);

    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<Connection>> idle_;
    int openConnections_ = 0;
};

// An explicit transaction on one connection (BEGIN IMMEDIATE, so a writer
// waits for the busy time-out at the start instead of failing mid-way). The
// destructor rolls back unless commit() succeeded.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    const DbStatus& beginStatus() const { return begin_; }
    DbStatus commit();

private:
    Connection& connection_;
    DbStatus begin_;
    bool open_ = false;
};

}  // namespace vx::db
