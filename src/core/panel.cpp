// Reads the host panel's files and rewrites only sso_tokens.json.
#include "core/panel.h"

#include "core/db.h"
#include "core/json_util.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace vx {
namespace {
using Json = nlohmann::json;

// Reads the file in binary as one string. Returns nullopt when the file cannot be opened or the
// stream reports a read failure (bad).
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::stringstream content;
    content << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return content.str();
}

// Writes `content` next to `path` and renames it into place, keeping the mode
// of the file it replaces (0644 for a new one).
bool replaceFileAtomically(const std::filesystem::path& path, const std::string& content) {
    mode_t mode = 0644;
    struct stat existing {};
    // All permission bits carry over, including setuid, setgid and sticky, so a replaced 0600 file
    // stays 0600.
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
    std::string temporary = path.string() + ".tmp-XXXXXX";
    // mkstemp fills the XXXXXX suffix in place and creates the file exclusively. The file sits in
    // the target's directory, ready for the rename.
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    // write may accept fewer bytes than asked. The loop resumes from the offset reached, and an
    // error or a zero-byte write stops it.
    for (size_t written = 0; ok && written < content.size();) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) ok = false;
        else written += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close runs whatever ok already is, so the descriptor is released on every path. Its failure
    // still fails the replacement.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    // On any failure the temporary file is removed and the target keeps its old content.
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

std::mutex gTokenMutex;
}  // namespace

bool isPlainFileName(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    size_t longest = std::max(a.size(), b.size());
    // A length mismatch sets a bit up front, and the loop still runs over the longer text with 0
    // as padding. For example, "ab" against "abc" compares three bytes and ends with difference 1.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < longest; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

PasswordCheck checkPanelPassword(const FileLayout& layout, const std::string& user,
                                 std::string_view password) {
    if (!isPlainFileName(user)) return PasswordCheck::UnknownUser;
    auto content = readWholeFile(layout.userRecord(user));
    if (!content) return PasswordCheck::UnknownUser;
    Json record = Json::parse(*content, nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded()) return PasswordCheck::BadRecord;
    std::string stored;
    if (record.is_object()) {
        auto it = record.find("password");
        // A missing or null "password" leaves stored empty, as does a null record. Both end as
        // Refused below, as does any input against an empty stored password.
        if (it != record.end() && !it->is_null()) {
            if (!it->is_string()) return PasswordCheck::BadRecord;
            stored = it->get<std::string>();
        }
    } else if (!record.is_null()) {
        return PasswordCheck::BadRecord;
    }
    if (stored.empty() || !constantTimeEquals(stored, password)) return PasswordCheck::Refused;
    return PasswordCheck::Ok;
}

SsoRedemption redeemSsoToken(const FileLayout& layout, const std::string& token) {
    // The lock spans the read, the erase and the rewrite, so each redemption is one step within
    // the process.
    std::lock_guard lock(gTokenMutex);
    auto content = readWholeFile(layout.ssoTokens());
    if (!content) return {SsoRedemption::Outcome::NoTokenFile, ""};
    std::map<std::string, std::string> tokens;
    Json parsed = Json::parse(*content, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        bool allText = true;
        for (auto& [key, value] : parsed.items()) {
            if (!value.is_string()) { allText = false; break; }
            tokens.emplace(key, value.get<std::string>());
        }
        // One non-text value discards the whole map, so every token then reports UnknownToken. The
        // file is not rewritten in that case, nor when it is not a JSON object.
        if (!allText) tokens.clear();
    }
    auto it = tokens.find(token);
    if (it == tokens.end()) return {SsoRedemption::Outcome::UnknownToken, ""};
    std::string user = it->second;
    tokens.erase(it);
    // The rebuilt object holds only the remaining pairs. Removing the last token writes the file
    // as {}.
    Json rest = Json::object();
    for (auto& [key, value] : tokens) rest[key] = value;
    replaceFileAtomically(layout.ssoTokens(), dumpJsonHtmlSafe(rest));
    return {SsoRedemption::Outcome::Redeemed, user};
}

std::vector<PanelDomain> readPanelDomains(const FileLayout& layout) {
    std::vector<PanelDomain> domains;
    if (!std::filesystem::exists(layout.domainsDb())) return domains;
    db::DbStatus status;
    auto connection = db::Connection::open(layout.domainsDb(), status, /*readOnly=*/true);
    if (!connection) return domains;
    // Rows whose value is not text, not valid JSON or not an object are skipped. A missing or
    // wrongly typed field leaves that member at its default, so a kept row can have an empty
    // Domain.
    connection->query("SELECT key, value FROM Domains", {}, [&](const db::Row& row) {
        auto text = row.text(1);
        if (!text) return;
        Json value = Json::parse(*text, nullptr, false);
        if (!value.is_object()) return;
        PanelDomain domain;
        if (auto it = value.find("Domain"); it != value.end() && it->is_string()) domain.Domain = *it;
        if (auto it = value.find("Owner"); it != value.end() && it->is_string()) domain.Owner = *it;
        if (auto it = value.find("IsSubdomain"); it != value.end() && it->is_boolean())
            domain.IsSubdomain = *it;
        domains.push_back(std::move(domain));
    });
    return domains;
}

}  // namespace vx
