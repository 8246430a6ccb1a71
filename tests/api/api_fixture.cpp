/*
 * Gives each API test its own temporary directory as the layout home, a database created by
 * initDB, and a temporary file that receives the log. TearDown releases these in reverse order.
 * `call` runs a handler directly on a synthetic request, sets a logged-in session for any
 * non-empty user, and parses the reply body as JSON. The remaining helpers insert rows straight
 * into the mail database or the panel's domains file, and read single values or the log back.
 */
#include "api_fixture.h"

#include "core/log.h"
#include "core/mailstore.h"

#include <cstdlib>
#include <fstream>

namespace vx::api::testing_support {

void ApiTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx-api-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place. On failure the ASSERT returns from SetUp and the test
    // fails.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    log_ = std::tmpfile();
    setLogStream(log_);
    context_.layout.home = root_;
    context_.db = initDB(context_.layout);
    ASSERT_NE(context_.db, nullptr);
}

void ApiTest::TearDown() {
    // The database is closed before its directory is removed. The logger is detached before the
    // file closes, so nothing writes to a closed stream.
    context_.db.reset();
    setLogStream(nullptr);
    if (log_) std::fclose(log_);
    std::filesystem::remove_all(root_);
}

Answer ApiTest::call(ApiHandler handler, const Call& call) {
    web::HttpRequest request;
    request.method = call.method;
    request.query = call.query;
    request.body = call.body;
    request.headers = call.headers;
    // An empty user gives a default session; any other user gives a logged-in session under that
    // name.
    request.session = call.user.empty() ? web::WebSession{} : web::WebSession{true, call.user};
    Answer answer;
    handler(context_, request, answer.response);
    answer.status = answer.response.status;
    answer.body = answer.response.body;
    // Parsing without exceptions turns a non-JSON body into a discarded value instead of throwing.
    answer.json = nlohmann::json::parse(answer.body, nullptr, false);
    return answer;
}

void ApiTest::addAddress(const std::string& address, const std::string& owner, const std::string& fullName) {
    auto at = address.find('@');
    // Splits the address at '@' into domain and local part, with the fixed created_at that the
    // list tests expect.
    ASSERT_TRUE(context_.db
                    ->exec("INSERT INTO mail_addresses VALUES (?, ?, ?, ?, ?, '2026-01-01 00:00:00')",
                           {address, address.substr(at + 1), address.substr(0, at), fullName, owner})
                    .ok());
}

int64_t ApiTest::addEmail(const std::string& sender, const std::string& recipient, const std::string& folder,
                          int isRead, const std::string& receivedAt) {
    // Uses one acquired connection so lastInsertId reports this insert's row.
    auto connection = context_.db->acquire();
    EXPECT_TRUE(connection
                    ->exec("INSERT INTO emails (sender, recipient, subject, body, received_at, is_read, folder, "
                           "file_path) VALUES (?, ?, 'Subject', 'Body', ?, ?, ?, NULL)",
                           {sender, recipient, receivedAt, isRead, folder})
                    .ok());
    return connection->lastInsertId();
}

int64_t ApiTest::addQueued(const std::string& sender, const std::string& recipient, const std::string& status,
                           const std::optional<std::string>& attachmentPaths) {
    auto connection = context_.db->acquire();
    // nullopt is stored as SQL NULL.
    db::Param paths = attachmentPaths ? db::Param(*attachmentPaths) : db::Param(nullptr);
    EXPECT_TRUE(connection
                    ->exec("INSERT INTO outbox (sender, recipient, subject, body, status, attachment_paths) "
                           "VALUES (?, ?, 'Queued', 'Text', ?, ?)",
                           {sender, recipient, status, paths})
                    .ok());
    return connection->lastInsertId();
}

void ApiTest::addPanelDomain(const std::string& domain, const std::string& owner, bool isSubdomain) {
    db::DbStatus status;
    // Writes to the panel's separate domains file: a key/value table whose value is JSON with
    // Domain, Owner and IsSubdomain.
    auto connection = db::Connection::open(context_.layout.domainsDb(), status);
    ASSERT_TRUE(connection);
    // The panel's file is an ordinary rollback-journal database.
    connection->execScript("PRAGMA journal_mode=DELETE; CREATE TABLE IF NOT EXISTS Domains (key TEXT, value TEXT)");
    nlohmann::json value = {{"Domain", domain}, {"Owner", owner}, {"IsSubdomain", isSubdomain}};
    ASSERT_TRUE(connection->exec("INSERT INTO Domains VALUES (?, ?)", {domain, value.dump()}).ok());
}

// Returns the first column of the first row. NULL becomes "NULL", and no rows gives "".
std::string ApiTest::scalar(const std::string& sql, db::Params params) {
    std::string value;
    bool seen = false;
    context_.db->query(sql, params, [&](const db::Row& row) {
        if (!seen) value = row.text(0).value_or("NULL");
        seen = true;
    });
    return value;
}

// Flushes and rewinds so the whole log is read from its start.
std::string ApiTest::logText() {
    std::fflush(log_);
    std::rewind(log_);
    std::string text;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, log_)) text.append(buffer, n);
    return text;
}

}  // namespace vx::api::testing_support
