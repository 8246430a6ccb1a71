// Intake of one received message: parse, raw copies, rows.
#include "smtp/intake.h"

#include "core/log.h"
#include "core/panel.h"
#include "smtp/message.h"
#include "smtp/owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace vx::smtp {

namespace {

// Only the owner may enter the mail directories or read the raw copies.
constexpr mode_t kMailDirMode = 0700;
constexpr mode_t kRawCopyMode = 0600;

// Nanoseconds since 1970, strictly increasing within the process so that two
// copies written in the same nanosecond never share a name.
int64_t uniqueNanoseconds() {
    static std::atomic<int64_t> last{0};
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    int64_t previous = last.load();
    int64_t chosen;
    // On failure compare_exchange_weak reloads `previous`, so the result is always above every
    // value handed out before; e.g. a clock of 100 after a last value of 100 yields 101.
    do {
        chosen = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, chosen));
    return chosen;
}

// Creates each prefix of the path in turn; it stops silently at the first failure other than an
// existing directory, and the later open then fails unreported.
void makeDirectories(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (auto& component : directory) {
        partial /= component;
        if (::mkdir(partial.c_str(), kMailDirMode) != 0 && errno != EEXIST) return;
    }
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    // O_NOFOLLOW refuses a symbolic link at the final name, and O_TRUNC replaces an existing file
    // of that name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kRawCopyMode);
    if (fd < 0) return;
    size_t written = 0;
    // Loops because write may store fewer bytes than asked; EINTR retries, while any other error
    // or a zero-byte write abandons the rest and leaves a partial file.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(fd);
}

// True when the user owns at least one address; the row's content is never read, only its
// presence.
bool ownsAnyAddress(db::Database& database, const std::string& user) {
    bool found = false;
    database.query("SELECT address FROM mail_addresses WHERE owner = ? LIMIT 1", {user},
                   [&](const db::Row&) { found = true; });
    return found;
}

}  // namespace

std::string rawCopyName(int64_t unixNanoseconds, const std::string& sender) {
    std::string safe = sender;
    for (auto& c : safe)
        if (c == '@' || c == '/') c = '_';
    return fmt::format("{}_{}.eml", unixNanoseconds, safe);
}

std::string writeRawCopy(const FileLayout& layout, const std::string& owner, const std::string& sender,
                         const std::string& raw) {
    if (!isPlainFileName(owner)) return "";
    auto directory = layout.userMailDir(owner);
    makeDirectories(directory);
    auto path = directory / rawCopyName(uniqueNanoseconds(), sender);
    writeFile(path, raw);
    return path.string();
}

void Intake::deliver(const Envelope& envelope, std::shared_ptr<const std::string> raw, DataDone done) {
    // The parse is done once for all recipients, and the raw text is shared by pointer with the
    // rows rather than copied for each one.
    auto parsed = parseReceivedMessage(*raw);
    logf("[SMTP] Data received from {} ({} bytes). Subject: {}", envelope.From, raw->size(), parsed.subject);
    MessageWrite write{envelope.From, std::move(parsed.subject), std::move(parsed.body), raw, {}, nullptr};
    // Each recipient is resolved again because ownership may have changed since RCPT. A local
    // owner gets a raw copy path; for an authenticated sender, an outside address gets a row whose
    // sentCopy flag says whether that user owns any address.
    for (auto& to : envelope.To) {
        auto owner = getOwner(*context_.db, to);
        if (!owner.empty()) {
            auto path = writeRawCopy(context_.layout, owner, envelope.From, *raw);
            write.recipients.push_back({RecipientWrite::Kind::Local, to, std::move(path), false});
        } else if (envelope.Authenticated) {
            bool sentCopy = ownsAnyAddress(*context_.db, envelope.User);
            write.recipients.push_back({RecipientWrite::Kind::Outside, to, "", sentCopy});
        }
        // Otherwise the address lost its owner after RCPT: skipped silently.
    }
    // `done` is wrapped so that it always receives nullopt, whatever happened to the individual
    // copies.
    write.done = [done = std::move(done)] { done(std::nullopt); };
    committer_.submit(std::move(write));
}

}  // namespace vx::smtp
