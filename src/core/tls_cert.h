// The TLS certificate provider of the SMTP listeners: at every handshake it
// picks a name (client's SNI, else the panel's host name), loads the panel's
// certificate files for it, and falls back to a fresh self-signed
// certificate. Nothing is cached. A missing or broken panel certificate is
// never an error; only failing to make the temporary one is (the handshake
// then fails). Logs nothing.
#pragma once

#include "core/layout.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// The name of temporary certificates when no host name is known.
inline constexpr const char* kLocalHostName = "localhost.localdomain";
// The panel's placeholder host name, never a real certificate directory.
inline constexpr std::string_view kPanelPlaceholderName = "Velarix Panel";
inline constexpr long kTemporaryCertValiditySeconds = 365L * 24 * 60 * 60;
inline constexpr int kTemporaryKeyBits = 2048;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TlsCertificate {
    X509Ptr leaf;
    std::vector<X509Ptr> chain;  // after the leaf
    PkeyPtr key;
};

struct CertificateResult {
    std::optional<TlsCertificate> certificate;
    std::string error;  // set when certificate is empty
};

// `serverName` is the SNI host name ("" when the client sent none).
CertificateResult getCertificateForMail(const FileLayout& layout, std::string_view serverName);

CertificateResult generateTemporaryCert(const std::string& name);

// The chain (leaf first) and its key; nullopt when a file is missing or
// unreadable, holds no usable PEM block, or the key does not match the leaf.
std::optional<TlsCertificate> loadCertificateFiles(const std::string& chainPath, const std::string& keyPath);

// Makes the provider choose the certificate of every handshake on `context`
// (OpenSSL's server-name callback, which runs with or without SNI). `layout`
// must outlive the context.
void installCertificateProvider(SSL_CTX* context, const FileLayout* layout);

}  // namespace vx
