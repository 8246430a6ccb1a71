// The outbox processor: the only sender of mail. One thread runs passes one
// after another, 10 s apart; a pass takes at most ten due `outbox` rows, reads
// them whole, delivers each and records sent, or failed with attempts raised
// and the error text. Errors are logged and stored, never returned.
#pragma once

#include "core/service.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::outbound {

inline constexpr std::chrono::seconds kPassInterval{10};

struct MailTask {
    int64_t ID = 0;
    std::string Sender;
    std::string Recipient;
    std::string CC;
    std::string BCC;
    std::string Subject;
    std::string Body;
    std::string AttachmentPaths;  // undecoded JSON text
};

// The due rows (pending, or failed with attempts below 3), at most ten, in
// the store's order; rows with a NULL sender, recipient, subject or body are
// left out. A failed query gives none.
std::vector<MailTask> selectDueTasks(db::Database& db);

// A JSON array of texts; anything else (the empty text, null, bad JSON, other
// element types) gives the empty list.
std::vector<std::string> decodeAttachmentPaths(const std::string& text);

// One pass over the due rows.
void processOutbox(const vx::ServiceContext& context);

// Logs "[OUTBOX] Processor started." and runs passes on a thread of its own
// for the life of the process; returns at once.
void startOutboxProcessor(const vx::ServiceContext& context);

}  // namespace vx::outbound
