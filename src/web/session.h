// Web sessions kept entirely in the signed cookie "velarix-mail-session":
// the values and the time of saving, HMAC-SHA-256-signed under the
// deployment's key (not encrypted). Owns the process-wide session store and
// the key file; a bad, expired or oversized cookie reads as an empty session.
#pragma once

#include "core/layout.h"
#include "web/http.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::web {

inline constexpr std::string_view kSessionCookieName = "velarix-mail-session";
inline constexpr std::int64_t kSessionMaxAgeSeconds = 2592000;  // 30 days
inline constexpr size_t kMaxCookieValueChars = 4096;
inline constexpr size_t kSessionKeyBytes = 32;      // created key
inline constexpr size_t kMinSessionKeyBytes = 16;   // accepted key

// The cookie value for `session` saved at `savedAt` (Unix seconds); nullopt
// when it would exceed kMaxCookieValueChars.
std::optional<std::string> encodeSessionCookie(const WebSession& session, std::int64_t savedAt,
                                               std::string_view key);

// The session of a cookie value, or nullopt when it is malformed, too long,
// badly signed or saved more than kSessionMaxAgeSeconds before `now`.
std::optional<WebSession> decodeSessionCookie(std::string_view value, std::int64_t now,
                                              std::string_view key);

// The Set-Cookie header value: Path "/", Max-Age and Expires 30 days after
// `savedAt`, HttpOnly, Secure, SameSite=Lax.
std::string sessionSetCookie(std::string_view value, std::int64_t savedAt);

// The first cookie named `name` in the request's Cookie headers.
std::optional<std::string> requestCookie(const HttpRequest& request, std::string_view name);

// Reads the signing key file, creating it with kSessionKeyBytes random bytes
// and mode 0600 when it is missing. nullopt with `error` set when the file
// cannot be read or created, or holds fewer than kMinSessionKeyBytes bytes.
std::optional<std::string> loadOrCreateSessionKey(const std::filesystem::path& path, std::string& error);

// Builds the process-wide store from FileLayout::sessionKey() and installs
// its cookie reader (setSessionReader). Call once, before serving.
bool initSessionStore(const FileLayout& layout, std::string& error);

// Adds the session cookie to the response, renewing its 30 days, and makes
// it the request's session. A failure to encode adds no cookie.
void saveSession(const HttpRequest& request, HttpResponse& response, const WebSession& session);

}  // namespace vx::web
