// The committer thread. Statement texts are those of the mail store's intake.
#include "smtp/committer.h"

#include "core/log.h"

#include <sqlite3.h>

namespace vx::smtp {

namespace {

// Rows for local recipients go to the "inbox" folder along with the path of their raw copy.
constexpr const char* kInsertInbox =
    "INSERT INTO emails (sender, recipient, subject, body, raw_content, folder, file_path) VALUES (?, ?, ?, ?, ?, "
    "?, ?)";
constexpr const char* kInsertOutbox = "INSERT INTO outbox (sender, recipient, subject, body) VALUES (?, ?, ?, ?)";
constexpr const char* kInsertSentCopy =
    "INSERT INTO emails (sender, recipient, subject, body, raw_content, folder, file_path, is_read) VALUES (?, ?, ?, "
    "?, ?, ?, ?, ?)";

// Writes one recipient's rows; the result is its storing error, if any. The
// sent copy's failure is not reported.
db::DbStatus writeRecipient(db::Connection& connection, const MessageWrite& message, const RecipientWrite& to) {
    // `message.raw` is dereferenced for every recipient, so it must be set even when all
    // recipients are outside.
    db::Blob raw{*message.raw};
    if (to.kind == RecipientWrite::Kind::Local) {
        return connection.exec(kInsertInbox, {message.sender, to.recipient, message.subject, message.body, raw,
                                              "inbox", to.filePath});
    }
    // For an outside recipient, only the outbox insert's status decides the outcome.
    auto status = connection.exec(kInsertOutbox, {message.sender, to.recipient, message.subject, message.body});
    // The sent copy is stored as already read (is_read 1) with an empty file path.
    if (to.sentCopy) {
        connection.exec(kInsertSentCopy,
                        {message.sender, to.recipient, message.subject, message.body, raw, "sent", "", 1});
    }
    return status;
}

void report(const MessageWrite& message, const std::vector<db::DbStatus>& outcomes) {
    // `outcomes` holds one status per recipient, in the order of `message.recipients`.
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const auto& to = message.recipients[i];
        if (!outcomes[i]) {
            logf("[DB] Error storing email: {}", outcomes[i].message);
        } else if (to.kind == RecipientWrite::Kind::Outside) {
            logf("[SMTP] External mail from {} to {} queued in outbox", message.sender, to.recipient);
        }
    }
}

// One transaction for the whole batch; false when it could not be committed
// (nothing of it is then stored).
bool writeInTransaction(db::Connection& connection, const std::vector<MessageWrite>& batch,
                        std::vector<std::vector<db::DbStatus>>& outcomes) {
    db::Transaction transaction(connection);
    // A failed BEGIN returns false, which makes commitBatch write the rows without a transaction.
    if (!transaction.beginStatus()) return false;
    for (auto& message : batch) {
        // Each message's statuses are collected as they are written; on a false return,
        // commitBatch throws them away.
        auto& statuses = outcomes.emplace_back();
        for (auto& to : message.recipients) {
            statuses.push_back(writeRecipient(connection, message, to));
            // An I/O or full-disk error can roll the whole transaction back.
            if (sqlite3_get_autocommit(connection.raw())) return false;
        }
    }
    // A failed COMMIT also returns false, and the batch is written again row by row.
    return transaction.commit().ok();
}

}  // namespace

GroupCommitter::GroupCommitter(std::shared_ptr<db::Database> database)
    : database_(std::move(database)), thread_([this] { run(); }) {}

GroupCommitter::~GroupCommitter() {
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the lock so the wait predicate in run() cannot miss it.
        stopping_ = true;
    }
    wake_.notify_one();
    // run() returns only when the queue is empty, so every message submitted before destruction is
    // written and its completion called before join returns.
    thread_.join();
}

void GroupCommitter::submit(MessageWrite message) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(message));
    }
    wake_.notify_one();
}

void GroupCommitter::run() {
    std::vector<MessageWrite> batch;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            // Wakes for new work or for the stop flag.
            wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            // The loop ends only once stopping is requested and nothing is left to write.
            if (pending_.empty()) return;
            // Takes at most kMaxMessagesPerCommit messages; the remainder waits for the next
            // round.
            while (!pending_.empty() && batch.size() < kMaxMessagesPerCommit) {
                batch.push_back(std::move(pending_.front()));
                pending_.pop_front();
            }
        }
        // Writes outside the lock, so sessions can keep submitting meanwhile.
        commitBatch(batch);
        batch.clear();
    }
}

void GroupCommitter::commitBatch(std::vector<MessageWrite>& batch) {
    std::vector<std::vector<db::DbStatus>> outcomes;
    {
        auto lease = database_->acquire();
        // In the fallback, each INSERT runs in autocommit mode with its own outcome.
        if (!writeInTransaction(*lease, batch, outcomes)) {
            outcomes.clear();
            for (auto& message : batch) {
                auto& statuses = outcomes.emplace_back();
                for (auto& to : message.recipients) statuses.push_back(writeRecipient(*lease, message, to));
            }
        }
    }
    // Reporting and completions run after the lease is released, on this thread, and in submission
    // order.
    for (size_t i = 0; i < batch.size(); ++i) {
        report(batch[i], outcomes[i]);
        if (batch[i].done) batch[i].done();
    }
}

}  // namespace vx::smtp
