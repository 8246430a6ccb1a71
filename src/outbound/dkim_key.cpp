// DKIM key files: read-or-create of one domain's RSA key and the public key
// text of its DNS record. Returns errors as texts (refused domain, "failed to
// decode PEM", OpenSSL's parse, generation and write errors).
#define OPENSSL_SUPPRESS_DEPRECATED  // d2i_RSAPrivateKey, see parsePkcs1
#include "outbound/dkim.h"

#include "core/log.h"
#include "core/panel.h"
#include "outbound/file_read.h"
#include "outbound/mime_encode.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace vx::outbound {
namespace {

constexpr int kKeyBits = 2048;
constexpr mode_t kKeyDirMode = 0700;
constexpr mode_t kKeyFileMode = 0600;
constexpr size_t kPemLineChars = 64;

std::string openSslError(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// One mutex per domain key file, so that a slow key generation for one domain
// does not hold up signing for the others.
std::mutex& domainLock(const std::string& lowerDomain) {
    static std::mutex mapMutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard guard(mapMutex);
    auto& slot = locks[lowerDomain];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Creates every missing directory of `dir` with mode 0700; errors surface
// later as the write error of the key file.
void makeKeyDirectory(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& element : dir) {
        partial /= element;
        ::mkdir(partial.c_str(), kKeyDirMode);
    }
}

// Writes next to `path` and renames into place: a crash mid-write never
// leaves a truncated key that would sign nothing until removed by hand.
std::string writeKeyFile(const std::filesystem::path& path, const std::string& pem) {
    std::string temporary = path.string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(temporary.data());  // mode 0600
    if (fd < 0) return fmt::format("open {}: {}", path.string(), std::strerror(errno));
    bool written = ::fchmod(fd, kKeyFileMode) == 0 &&
                   ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size()) && ::fsync(fd) == 0;
    int savedErrno = errno;
    written = ::close(fd) == 0 && written;
    if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return {};
    if (!written) errno = savedErrno;
    std::string error = fmt::format("write {}: {}", path.string(), std::strerror(errno));
    ::unlink(temporary.c_str());
    return error;
}

std::string pemBlock(const char* type, std::string_view der) {
    std::string body = base64(der);
    std::string pem = fmt::format("-----BEGIN {}-----\n", type);
    for (size_t at = 0; at < body.size(); at += kPemLineChars) pem += body.substr(at, kPemLineChars) + "\n";
    return pem + fmt::format("-----END {}-----\n", type);
}

// The bytes of the first PEM block of `text`, whatever its type label.
std::optional<std::string> firstPemBlockBytes(std::string_view text) {
    size_t begin = text.find("-----BEGIN ");
    if (begin == std::string_view::npos) return std::nullopt;
    size_t labelEnd = text.find("-----", begin + 11);
    if (labelEnd == std::string_view::npos) return std::nullopt;
    std::string_view label = text.substr(begin + 11, labelEnd - begin - 11);
    size_t bodyStart = labelEnd + 5;
    size_t end = text.find(fmt::format("-----END {}-----", label), bodyStart);
    if (end == std::string_view::npos || label.find('\n') != std::string_view::npos) return std::nullopt;
    std::string encoded;
    for (char c : text.substr(bodyStart, end - bodyStart))
        if (!std::isspace(static_cast<unsigned char>(c))) encoded += c;
    if (encoded.find(':') != std::string::npos || encoded.size() % 4 != 0) return std::nullopt;
    std::string bytes(encoded.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                 reinterpret_cast<const unsigned char*>(encoded.data()),
                                 static_cast<int>(encoded.size()));
    if (length < 0) return std::nullopt;
    size_t padding = encoded.empty() ? 0 : (encoded.end()[-1] == '=') + (encoded.end()[-2] == '=');
    bytes.resize(static_cast<size_t>(length) - padding);
    return bytes;
}

// Accepts PKCS#1 RSAPrivateKey only. OpenSSL 3's generic decoders also take
// PKCS#8 whatever structure is asked for, so the RSA-specific parser (marked
// deprecated, still supported) is the one that keeps the format exact.
DkimKeyResult parsePkcs1(const std::string& der) {
    auto data = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = data;
    RSA* rsa = d2i_RSAPrivateKey(nullptr, &end, static_cast<long>(der.size()));
    PrivateKey key(EVP_PKEY_new());
    if (rsa == nullptr || end != data + der.size() || !key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
        RSA_free(rsa);
        ERR_clear_error();
        return {"", nullptr, "failed to parse PKCS#1 RSA private key"};
    }
    return {kDkimSelector, std::move(key), ""};
}

DkimKeyResult makeKey(const std::filesystem::path& dir, const std::filesystem::path& path,
                      const std::string& lowerDomain) {
    logf("[DKIM] Generating new 2048-bit RSA key for {}", lowerDomain);
    makeKeyDirectory(dir);
    PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kKeyBits)));
    if (!key) return {"", nullptr, openSslError("RSA key generation failed")};
    unsigned char* der = nullptr;
    int length = i2d_PrivateKey(key.get(), &der);  // PKCS#1 for RSA keys
    if (length <= 0) return {"", nullptr, openSslError("cannot encode the RSA key")};
    std::string pem = pemBlock("RSA PRIVATE KEY", std::string_view(reinterpret_cast<char*>(der), length));
    OPENSSL_free(der);
    if (auto error = writeKeyFile(path, pem); !error.empty()) return {"", nullptr, error};
    return {kDkimSelector, std::move(key), ""};
}

}  // namespace

void PkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

DkimKeyResult getDKIMKey(const vx::FileLayout& layout, const std::string& domain) {
    std::string lower = domain;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A NUL would cut the path short in the system calls below.
    if (!isPlainFileName(lower) || lower.find('\0') != std::string::npos)
        return {"", nullptr, fmt::format("invalid DKIM domain {:?}", domain)};
    auto path = layout.dkimDir() / (lower + ".pem");
    std::lock_guard guard(domainLock(lower));
    auto text = readWholeFile(path);
    if (!text) return makeKey(layout.dkimDir(), path, lower);
    auto der = firstPemBlockBytes(*text);
    if (!der) return {"", nullptr, "failed to decode PEM"};
    return parsePkcs1(*der);
}

PublicKeyResult getDKIMPublicKey(const vx::FileLayout& layout, const std::string& domain) {
    auto key = getDKIMKey(layout, domain);
    if (!key.error.empty()) return {"", key.error};
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(key.key.get(), &der);
    if (length <= 0) return {"", openSslError("cannot encode the public key")};
    std::string text = base64(std::string_view(reinterpret_cast<char*>(der), length));
    OPENSSL_free(der);
    return {text, ""};
}

}  // namespace vx::outbound
