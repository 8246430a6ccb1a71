// Signs, verifies and stores web sessions in cookies; reads or creates the
// signing key file. Cookie value: base64url(JSON payload) "." base64url(MAC),
// the MAC taken over the cookie name, "|" and the encoded payload.
#include "web/session.h"

#include "web/http_date.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace vx::web {
namespace {
// The URL-safe base64 alphabet. No "=" padding is written or accepted.
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bits are fed in eight at a time, and a symbol is emitted whenever six or more are pending. The
// remainder is padded with zero bits into one last symbol, so 1 byte gives 2 symbols, 2 bytes give
// 3, and 3 bytes give 4.
std::string base64UrlEncode(std::string_view bytes) {
    std::string out;
    uint32_t bits = 0;
    int bitCount = 0;
    for (unsigned char byte : bytes) {
        // bits is never cleared; old bits shift off the top of the 32-bit value. Only the low
        // bitCount bits are ever read, and they never exceed 13.
        bits = (bits << 8) | byte;
        for (bitCount += 8; bitCount >= 6; bitCount -= 6) out += kBase64UrlAlphabet[(bits >> (bitCount - 6)) & 63];
    }
    if (bitCount > 0) out += kBase64UrlAlphabet[(bits << (6 - bitCount)) & 63];
    return out;
}

// Any character outside the alphabet is refused, including "=" and whitespace. Two symbols leave 4
// spare bits (12 - 8), which must all be zero. One or five symbols leave 6 spare bits and are
// refused as an impossible length.
std::optional<std::string> base64UrlDecode(std::string_view text) {
    std::string out;
    uint32_t bits = 0;
    int bitCount = 0;
    for (char c : text) {
        size_t value = kBase64UrlAlphabet.find(c);
        if (value == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out += static_cast<char>((bits >> bitCount) & 0xFF);
        }
    }
    // Leftover bits must be padding zeros of a canonical encoding.
    if (bitCount >= 6 || (bits & ((1u << bitCount) - 1)) != 0) return std::nullopt;
    return out;
}

// The MAC covers the cookie name as well as the payload, so a value signed under another cookie
// name with the same key does not verify here.
std::string signature(std::string_view encodedPayload, std::string_view key) {
    std::string message = std::string(kSessionCookieName) + "|" + std::string(encodedPayload);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    // HMAC-SHA256, so length comes back as 32 bytes.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length);
    return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

// Each field is checked by type. Invalid JSON, a wrong type, a missing "saved" stamp or an age
// above kSessionMaxAgeSeconds gives nullopt.
std::optional<WebSession> sessionFromPayload(const std::string& text, std::int64_t now) {
    auto payload = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!payload.is_object()) return std::nullopt;
    auto authenticated = payload.find("authenticated");
    auto user = payload.find("user");
    auto saved = payload.find("saved");
    if (authenticated == payload.end() || !authenticated->is_boolean()) return std::nullopt;
    if (saved == payload.end() || !saved->is_number_integer()) return std::nullopt;
    // Age is now minus saved. An age of exactly kSessionMaxAgeSeconds still passes; one second
    // more is refused.
    if (now - saved->get<std::int64_t>() > kSessionMaxAgeSeconds) return std::nullopt;
    WebSession session;
    session.authenticated = authenticated->get<bool>();
    // A user is required only for an authenticated session. A signed-out payload carries none, and
    // session.user stays empty.
    if (session.authenticated) {
        if (user == payload.end() || !user->is_string()) return std::nullopt;
        session.user = user->get<std::string>();
    }
    return session;
}

// Holds the process-wide signing key, filled by initSessionStore. An empty key means no store has
// been set up.
struct SessionStore {
    std::string key;
};

SessionStore& sessionStore() {
    static SessionStore store;
    return store;
}

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }
}  // namespace

std::optional<std::string> encodeSessionCookie(const WebSession& session, std::int64_t savedAt,
                                               std::string_view key) {
    // ordered_json keeps the fields in insertion order, so the same session and time always encode
    // to the same bytes.
    nlohmann::ordered_json payload;
    payload["authenticated"] = session.authenticated;
    if (session.authenticated) payload["user"] = session.user;
    payload["saved"] = savedAt;
    // Invalid UTF-8 in the user name is replaced instead of throwing, so dumping the payload does
    // not fail on odd input.
    std::string encoded = base64UrlEncode(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::string value = encoded + "." + base64UrlEncode(signature(encoded, key));
    // An oversize value is dropped instead of returned, and saveSession then writes no cookie at
    // all.
    if (value.size() > kMaxCookieValueChars) return std::nullopt;
    return value;
}

std::optional<WebSession> decodeSessionCookie(std::string_view value, std::int64_t now, std::string_view key) {
    // The length is checked before any decoding or MAC work is done.
    if (value.size() > kMaxCookieValueChars) return std::nullopt;
    size_t dot = value.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view encoded = value.substr(0, dot);
    auto mac = base64UrlDecode(value.substr(dot + 1));
    // The MAC is recomputed over the encoded payload exactly as received, and checked before the
    // payload is decoded or parsed.
    std::string expected = signature(encoded, key);
    // The size check comes first because CRYPTO_memcmp compares a fixed length. Its running time
    // does not depend on where the bytes differ.
    if (!mac || mac->size() != expected.size() || CRYPTO_memcmp(mac->data(), expected.data(), expected.size()) != 0)
        return std::nullopt;
    auto payload = base64UrlDecode(encoded);
    if (!payload) return std::nullopt;
    return sessionFromPayload(*payload, now);
}

std::string sessionSetCookie(std::string_view value, std::int64_t savedAt) {
    // Expires and Max-Age describe the same lifetime: Expires is savedAt plus
    // kSessionMaxAgeSeconds, written as an HTTP date.
    return std::string(kSessionCookieName) + "=" + std::string(value) + "; Path=/; Expires=" +
           formatHttpDate(static_cast<std::time_t>(savedAt + kSessionMaxAgeSeconds)) +
           "; Max-Age=" + std::to_string(kSessionMaxAgeSeconds) + "; HttpOnly; Secure; SameSite=Lax";
}

// Each Cookie header is split on ";". Leading spaces are trimmed from each pair and trailing ones
// from its value, and the name must match exactly. The first match wins, and one pair of
// surrounding quotes is removed, so "a=1; sid=\"xy\"" yields xy for sid.
std::optional<std::string> requestCookie(const HttpRequest& request, std::string_view name) {
    for (const auto& [headerName, line] : request.headers) {
        if (strcasecmp(headerName.c_str(), "Cookie") != 0) continue;
        std::string_view rest = line;
        while (!rest.empty()) {
            size_t end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            while (pair.starts_with(' ')) pair.remove_prefix(1);
            size_t equals = pair.find('=');
            if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
            std::string_view value = pair.substr(equals + 1);
            while (value.ends_with(' ')) value.remove_suffix(1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::optional<std::string> loadOrCreateSessionKey(const std::filesystem::path& path, std::string& error) {
    // O_EXCL makes creation atomic: only one process writes a new key, and any other gets EEXIST
    // and reads the existing file. Mode 0600 limits the file to its owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::array<unsigned char, kSessionKeyBytes> bytes{};
        // The key comes from RAND_bytes, is written in a single call and is fsynced before it is
        // used.
        bool ok = RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1 &&
                  ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
        // close runs even when an earlier step failed, and its own failure also counts.
        ok = ::close(fd) == 0 && ok;
        if (!ok) {
            ::unlink(path.c_str());
            error = "cannot create " + path.string();
            return std::nullopt;
        }
    } else if (errno != EEXIST) {
        error = "open " + path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // A freshly written key is read back too, so the key in use is always the one on disk.
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    // A key shorter than kMinSessionKeyBytes is refused; a longer one is used whole.
    if (!file.is_open() || file.bad() || content.str().size() < kMinSessionKeyBytes) {
        error = "read " + path.string() + ": missing, unreadable or shorter than " +
                std::to_string(kMinSessionKeyBytes) + " bytes";
        return std::nullopt;
    }
    return content.str();
}

bool initSessionStore(const FileLayout& layout, std::string& error) {
    auto key = loadOrCreateSessionKey(layout.sessionKey(), error);
    if (!key) return false;
    sessionStore().key = std::move(*key);
    // The installed reader turns a missing, oversize, tampered or expired cookie into a default
    // WebSession, so handlers see a signed-out visitor rather than an error.
    setSessionReader([](const HttpRequest& request) {
        auto value = requestCookie(request, kSessionCookieName);
        if (!value) return WebSession{};
        return decodeSessionCookie(*value, nowSeconds(), sessionStore().key).value_or(WebSession{});
    });
    return true;
}

void saveSession(const HttpRequest& request, HttpResponse& response, const WebSession& session) {
    if (sessionStore().key.empty()) return;  // no store: never sign with an empty key
    std::int64_t now = nowSeconds();
    // The same now stamps the payload and the cookie's Expires, so both lifetimes end together.
    auto value = encodeSessionCookie(session, now, sessionStore().key);
    if (!value) return;
    response.addHeader("Set-Cookie", sessionSetCookie(*value, now));
    // The request's own session is updated too, so later code in the same request sees the new
    // state.
    request.session = session;
}

}  // namespace vx::web
