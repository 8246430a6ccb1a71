// Group commit of received messages' rows. Sessions hand in the rows of one
// message; a single committer thread writes every pending message in one
// BEGIN IMMEDIATE ... COMMIT on one pooled connection and only then calls
// each message's completion, so a peer's 250 always follows the commit of
// its rows. Each INSERT keeps its own outcome: a failed statement is undone
// by SQLite alone and logged for its recipient ("[DB] Error storing email:
// %v"); if the transaction itself cannot begin or commit, the batch is
// written again row by row without one.
#pragma once

#include "core/db.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::smtp {

struct RecipientWrite {
    enum class Kind { Local, Outside } kind;
    std::string recipient;
    std::string filePath;   // Local: path of the raw copy
    bool sentCopy = false;  // Outside: also store a copy in "sent"
};

struct MessageWrite {
    std::string sender, subject, body;
    std::shared_ptr<const std::string> raw;
    std::vector<RecipientWrite> recipients;
    std::function<void()> done;  // runs on the committer thread
};

// Most messages written in one transaction.
inline constexpr size_t kMaxMessagesPerCommit = 256;

class GroupCommitter {
public:
    explicit GroupCommitter(std::shared_ptr<db::Database> database);
    ~GroupCommitter();
    GroupCommitter(const GroupCommitter&) = delete;
    GroupCommitter& operator=(const GroupCommitter&) = delete;

    void submit(MessageWrite message);

private:
    void run();
    void commitBatch(std::vector<MessageWrite>& batch);

    std::shared_ptr<db::Database> database_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<MessageWrite> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vx::smtp
