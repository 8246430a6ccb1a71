// Message intake (`Data`): takes the received text apart, writes a raw copy
// per local recipient under the owner's home, and hands the rows to the
// group committer. Reports nothing to the peer but success: every storing
// failure is logged per recipient.
#pragma once

#include "core/service.h"
#include "smtp/committer.h"
#include "smtp/session_api.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vx::smtp {

struct Envelope {
    std::string From;
    std::vector<std::string> To;
    bool Authenticated = false;
    std::string User;
};

// "<nanoseconds>_<sender with '@' and '/' as '_'>.eml": always one path
// component.
std::string rawCopyName(int64_t unixNanoseconds, const std::string& sender);

// Writes `raw` to <home>/<owner>/.velarix/mail/<name> (directories 0700,
// file 0600, replacing one of the same name). Returns the path stored in the
// row, or "" when the owner is not a plain file name (nothing is written).
// Write failures are not reported.
std::string writeRawCopy(const FileLayout& layout, const std::string& owner, const std::string& sender,
                         const std::string& raw);

class Intake {
public:
    Intake(const ServiceContext& context, GroupCommitter& committer) : context_(context), committer_(committer) {}

    // Calls `done` after the message's rows are committed.
    void deliver(const Envelope& envelope, std::shared_ptr<const std::string> raw, DataDone done);

private:
    const ServiceContext& context_;
    GroupCommitter& committer_;
};

}  // namespace vx::smtp
