// Outbox passes: selection, state changes and log lines. A failed update is
// not reported: the row simply stays due.
#include "outbound/outbox.h"

#include "core/log.h"
#include "outbound/compose.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace vx::outbound {
namespace {

// ORDER BY id: the store's index on (status, created_at) would otherwise let
// SQLite return pending rows before failed ones, and a failed row could wait
// behind a stream of new mail instead of being retried in id order.
constexpr const char* kSelectDue =
    "SELECT id, sender, recipient, IFNULL(cc, ''), IFNULL(bcc, ''), subject, body, "
    "IFNULL(attachment_paths, '') FROM outbox WHERE status = 'pending' OR (status = 'failed' AND attempts < 3) "
    "ORDER BY id LIMIT 10";

void deliver(const vx::ServiceContext& context, const MailTask& task) {
    logf("[OUTBOX] Sending email ID {} to {}", task.ID, task.Recipient);
    OutgoingMail mail{task.Sender, task.Recipient, task.CC, task.BCC, task.Subject, task.Body,
                      decodeAttachmentPaths(task.AttachmentPaths)};
    if (auto error = sendEmailWithFullDetails(context, mail)) {
        logf("[OUTBOX] Failed to send ID {}: {}", task.ID, *error);
        context.db->exec("UPDATE outbox SET status = 'failed', attempts = attempts + 1, last_error = ? WHERE id = ?",
                         {*error, task.ID});
        return;
    }
    logf("[OUTBOX] Successfully sent ID {}", task.ID);
    context.db->exec("UPDATE outbox SET status = 'sent' WHERE id = ?", {task.ID});
}

}  // namespace

std::vector<MailTask> selectDueTasks(db::Database& db) {
    std::vector<MailTask> tasks;
    auto status = db.query(kSelectDue, {}, [&](const db::Row& row) {
        auto sender = row.text(1), recipient = row.text(2), subject = row.text(5), body = row.text(6);
        if (!sender || !recipient || !subject || !body || row.isNull(0)) return;
        tasks.push_back({row.integer(0), *sender, *recipient, row.text(3).value_or(""), row.text(4).value_or(""),
                         *subject, *body, row.text(7).value_or("")});
    });
    if (!status) return {};
    return tasks;
}

std::vector<std::string> decodeAttachmentPaths(const std::string& text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_array()) return {};
    std::vector<std::string> paths;
    for (const auto& element : value) {
        if (!element.is_string()) return {};
        paths.push_back(element.get<std::string>());
    }
    return paths;
}

void processOutbox(const vx::ServiceContext& context) {
    // Read whole first: no result set stays open during network traffic.
    for (const auto& task : selectDueTasks(*context.db)) deliver(context, task);
}

void startOutboxProcessor(const vx::ServiceContext& context) {
    logf("[OUTBOX] Processor started.");
    std::thread([context] {
        for (;;) {
            try {
                processOutbox(context);
            } catch (const std::exception& error) {
                logf("[OUTBOX] Pass aborted: {}", error.what());
            }
            std::this_thread::sleep_for(kPassInterval);
        }
    }).detach();
}

}  // namespace vx::outbound
