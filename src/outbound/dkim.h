// DKIM keys and signing (RFC 6376): one 2048-bit RSA key per sending domain,
// made on first use and kept as <dkimDir>/<domain>.pem (PKCS#1 PEM, 0600),
// published under the selector "default". Errors are returned as texts; a
// message whose key cannot be had is sent unsigned.
#pragma once

#include "core/layout.h"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vx::outbound {

inline constexpr const char* kDkimSelector = "default";

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct DkimKeyResult {
    std::string selector;  // "default" on success
    PrivateKey key;
    std::string error;  // empty on success
};

// Reads the domain's key file, or makes, stores and returns a new key when the
// file cannot be read. A domain that is empty or holds "/" or ".." after
// lower-casing is refused before any path is formed. Read-or-create of one
// domain is serialised within the process, so concurrent first uses all get
// the key that ends up in the file.
DkimKeyResult getDKIMKey(const vx::FileLayout& layout, const std::string& domain);

struct PublicKeyResult {
    std::string publicKeyBase64;
    std::string error;  // error empty on success
};

// The "p=" value of the domain's DNS record: base64 of the DER
// SubjectPublicKeyInfo. Makes the key when there is none yet.
PublicKeyResult getDKIMPublicKey(const vx::FileLayout& layout, const std::string& domain);

struct SignResult {
    std::string message;
    std::string error;  // empty on success; then `message` is the one to send
};

// The DKIM-Signature field followed by the unchanged message. Without a key
// (logged as a warning) the message comes back unchanged with no error; an
// error means the signer itself failed.
SignResult signEmail(const vx::FileLayout& layout, const std::string& domain, const std::string& message);

// The signing core, without key files: the complete DKIM-Signature field
// (ending in CRLF) for `message` under d=`domain`, s=`selector`, t=`unixTime`.
struct SignatureFieldResult {
    std::string field;
    std::string error;
};
SignatureFieldResult dkimSignatureField(std::string_view message, const std::string& domain,
                                        const std::string& selector, EVP_PKEY* key, int64_t unixTime);

// "DKIM-Signature:" and the tags in the given order, folded as the signer
// writes them; `signature` is the b= value (empty while signing).
struct DkimTag {
    std::string name;
    std::string value;
};
std::string formatSignatureField(const std::vector<DkimTag>& tags, std::string_view signature);

}  // namespace vx::outbound
