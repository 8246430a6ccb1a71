// Certificate choice per handshake, panel PEM loading and temporary
// self-signed certificates (OpenSSL 3).
#include "core/tls_cert.h"

#include "core/config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace vx {

namespace {

// Deleter that lets BioPtr free the BIO on every return path of readFile and loadCertificateFiles.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string opensslError(const char* what) {
    // Takes the earliest queued error for the message, then empties the queue so later checks
    // start clean. With no queued error, only `what` is returned.
    unsigned long code = ERR_get_error();
    char text[256] = {0};
    if (code) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return std::string(what) + (code ? std::string(": ") + text : "");
}

bool addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    // No config database is attached. The certificate acts as both issuer and subject, as a
    // self-signed one does.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) return false;
    bool ok = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

bool fillTemporaryFields(X509* certificate, EVP_PKEY* key, const std::string& name) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    auto text = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.c_str()); };
    // Version value 2 means X.509 v3, which the extensions need. The issuer is the subject itself,
    // validity runs from now for kTemporaryCertValiditySeconds, and the && chain stops at the
    // first failing step.
    return X509_set_version(certificate, 2) == 1 &&
           ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1) == 1 &&
           X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, text("Velarix Mail Temporary"), -1, -1, 0) &&
           X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, text(name), -1, -1, 0) &&
           X509_set_issuer_name(certificate, subject) == 1 &&
           X509_gmtime_adj(X509_getm_notBefore(certificate), 0) &&
           X509_gmtime_adj(X509_getm_notAfter(certificate), kTemporaryCertValiditySeconds) &&
           X509_set_pubkey(certificate, key) == 1 &&
           addExtension(certificate, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
           addExtension(certificate, NID_ext_key_usage, "serverAuth") &&
           addExtension(certificate, NID_basic_constraints, "critical,CA:FALSE");
}

std::optional<std::string> readFile(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return std::nullopt;
    std::string content;
    char buffer[4096];
    int n;
    while ((n = BIO_read(bio.get(), buffer, sizeof buffer)) > 0) content.append(buffer, n);
    return content;
}

int onServerName(SSL* ssl, int*, void* argument) {
    // argument is the pointer given to installCertificateProvider, so that FileLayout must outlive
    // the SSL_CTX.
    const auto* layout = static_cast<const FileLayout*>(argument);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    auto result = getCertificateForMail(*layout, name ? name : "");
    // A fatal alert aborts the handshake when no certificate could be produced, not even a
    // temporary one.
    if (!result.certificate) return SSL_TLSEXT_ERR_ALERT_FATAL;
    auto& certificate = *result.certificate;
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (auto& link : certificate.chain) sk_X509_push(chain, link.get());
    // The final 1 lets this replace any certificate already set, so the choice made for this name
    // takes effect for the connection.
    int ok = SSL_use_cert_and_key(ssl, certificate.leaf.get(), certificate.key.get(), chain, 1);
    sk_X509_free(chain);  // SSL_use_cert_and_key took its own references
    return ok == 1 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

CertificateResult generateTemporaryCert(const std::string& name) {
    PkeyPtr key(EVP_RSA_gen(kTemporaryKeyBits));
    if (!key) return {std::nullopt, opensslError("generating RSA key")};
    X509Ptr certificate(X509_new());
    if (!certificate || !fillTemporaryFields(certificate.get(), key.get(), name) ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        return {std::nullopt, opensslError("creating certificate")};
    }
    return {TlsCertificate{std::move(certificate), {}, std::move(key)}, ""};
}

std::optional<TlsCertificate> loadCertificateFiles(const std::string& chainPath, const std::string& keyPath) {
    auto chainText = readFile(chainPath);
    auto keyText = readFile(keyPath);
    if (!chainText || !keyText) return std::nullopt;
    TlsCertificate result;
    BioPtr chainBio(BIO_new_mem_buf(chainText->data(), static_cast<int>(chainText->size())));
    // The first PEM certificate becomes the leaf and the rest become the chain, in file order. The
    // loop stops at the end of the text or at the first unreadable block.
    while (X509* certificate = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
        if (!result.leaf) {
            result.leaf.reset(certificate);
        } else {
            result.chain.emplace_back(certificate);
        }
    }
    BioPtr keyBio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
    result.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    // Reading PEM to the end leaves an error on the queue. Clearing it keeps that error out of
    // later OpenSSL reports.
    ERR_clear_error();
    // A key that does not match the leaf is treated like missing files, so the caller falls back.
    if (!result.leaf || !result.key || X509_check_private_key(result.leaf.get(), result.key.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return result;
}

CertificateResult getCertificateForMail(const FileLayout& layout, std::string_view serverName) {
    std::string hostname = getHostname(layout);
    // A server name that could leave the certificate directory is ignored.
    bool unsafe = serverName.find('/') != std::string_view::npos || serverName.find("..") != std::string_view::npos;
    // Example: an SNI of "../x" contains "..", so the panel hostname is used instead; an empty SNI
    // also uses it.
    std::string name = (!serverName.empty() && !unsafe) ? std::string(serverName) : hostname;
    // An empty or placeholder hostname skips the file lookup and gets a temporary certificate for
    // kLocalHostName.
    if (name.empty() || name == kPanelPlaceholderName) return generateTemporaryCert(kLocalHostName);
    auto directory = layout.certsDir() / name;
    if (auto loaded = loadCertificateFiles((directory / "fullchain.pem").string(), (directory / "privkey.pem").string())) {
        return {std::move(*loaded), ""};
    }
    // Every fallback generates a fresh RSA key and certificate on each call.
    return generateTemporaryCert(name);
}

void installCertificateProvider(SSL_CTX* context, const FileLayout* layout) {
    SSL_CTX_set_tlsext_servername_callback(context, onServerName);
    // The callback only reads through this pointer. The const_cast is needed because the argument
    // slot is a plain void*.
    SSL_CTX_set_tlsext_servername_arg(context, const_cast<FileLayout*>(layout));
}

}  // namespace vx
