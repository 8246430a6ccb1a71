// The certificate provider: choice of name, panel files, temporary
// certificates and their fields.
#include "core/tls_cert.h"
#include "test_store.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace vx {
namespace {

// The buffer is zeroed, so a certificate without a CN gives the empty string. A longer name is cut
// to the 256-byte buffer.
std::string commonName(X509* certificate) {
    char text[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text, sizeof text);
    return text;
}

// Writes whichever of the certificate and key are given into one PEM file, creating parent
// directories first. An ASSERT inside a void helper returns only from this helper, not from the
// calling test.
void writePem(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
    std::filesystem::create_directories(path.parent_path());
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    if (certificate) PEM_write_X509(file, certificate);
    if (key) PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

class TlsCertTest : public ::testing::Test {
protected:
    // store is declared before layout, and layout is a reference into store.context, so this
    // member order is required. Each test gets an empty certs directory and no server config.
    smtp::testing::TestStore store;
    const FileLayout& layout = store.context.layout;

    void hostname(const std::string& name) {
        // Writes a server config whose only field is the hostname.
        std::ofstream(layout.serverConfig()) << R"({"hostname": ")" << name << R"("})";
    }
    // Panel certificate for `host`; returns its leaf.
    X509Ptr panelCertificate(const std::string& host, EVP_PKEY* keyOverride = nullptr) {
        // The CN is "panel-" plus the host, so tests can tell a panel certificate apart from a
        // temporary one made for the bare name. The chain and key go to
        // certsDir/host/fullchain.pem and privkey.pem. A keyOverride pairs the chain with a key
        // that does not belong to it.
        auto made = generateTemporaryCert("panel-" + host);
        auto& certificate = *made.certificate;
        writePem(layout.certsDir() / host / "fullchain.pem", certificate.leaf.get(), nullptr);
        writePem(layout.certsDir() / host / "privkey.pem", nullptr, keyOverride ? keyOverride : certificate.key.get());
        // Only the leaf is moved out for the caller to compare. The rest of made is freed when the
        // function returns.
        return std::move(certificate.leaf);
    }
};

// Checks that the temporary certificate is self-signed (subject equals issuer) with serial 1,
// SHA-256 with RSA, and a 2048-bit key. Its validity is exactly 31536000 seconds (365 days),
// starting within one second of now. It allows server authentication only, is not a CA yet carries
// basic constraints, and has no subject alternative name.
TEST_F(TlsCertTest, TemporaryCertificateFields) {
    auto result = generateTemporaryCert("mx.example.org");
    ASSERT_TRUE(result.certificate) << result.error;
    X509* leaf = result.certificate->leaf.get();
    EXPECT_EQ(commonName(leaf), "mx.example.org");
    char organisation[64] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_organizationName, organisation, sizeof organisation);
    EXPECT_STREQ(organisation, "Velarix Mail Temporary");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_issuer_name(leaf)), 0);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get_serialNumber(leaf)), 1);
    EXPECT_EQ(X509_get_signature_nid(leaf), NID_sha256WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_bits(result.certificate->key.get()), 2048);
    EXPECT_EQ(X509_verify(leaf, result.certificate->key.get()), 1);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf)), 1);
    EXPECT_EQ(days * 86400 + seconds, 31536000);
    EXPECT_LE(std::abs(X509_cmp_time(X509_get0_notBefore(leaf), nullptr)), 1) << "not before is now";
    EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_check_ca(leaf), 0);
    EXPECT_EQ(X509_get_ext_by_NID(leaf, NID_basic_constraints, -1) >= 0, true);
    EXPECT_EQ(X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1), -1);
}

TEST_F(TlsCertTest, NoSniUsesPanelCertificateOfHostname) {
    hostname("mail.example.org");
    auto expected = panelCertificate("mail.example.org");
    // An empty server name falls back to the configured hostname. The exact panel leaf comes back,
    // not a fresh one.
    auto result = getCertificateForMail(layout, "");
    ASSERT_TRUE(result.certificate);
    EXPECT_EQ(X509_cmp(result.certificate->leaf.get(), expected.get()), 0);
}

TEST_F(TlsCertTest, NameChoiceTable) {
    hostname("mail.example.org");
    panelCertificate("mail.example.org");
    struct Case {
        const char* serverName;
        const char* expectedCommonName;
    } cases[] = {
        {"other.example.net", "other.example.net"},     // no directory: temporary for the SNI name
        {"../mail.example.org", "panel-mail.example.org"},  // unsafe SNI: host name instead
        {"a/b", "panel-mail.example.org"},
    };
    for (auto& c : cases) {
        auto result = getCertificateForMail(layout, c.serverName);
        ASSERT_TRUE(result.certificate) << c.serverName;
        EXPECT_EQ(commonName(result.certificate->leaf.get()), c.expectedCommonName) << c.serverName;
    }
}

TEST_F(TlsCertTest, UnknownOrPlaceholderHostnameGivesLocalName) {
    for (const char* config : {"", "Velarix Panel"}) {
        // The empty entry writes no config at all, so the first pass covers a missing hostname and
        // the second a placeholder value. Both yield kLocalHostName.
        if (*config) hostname(config);
        auto result = getCertificateForMail(layout, "");
        ASSERT_TRUE(result.certificate);
        EXPECT_EQ(commonName(result.certificate->leaf.get()), kLocalHostName) << config;
    }
}

TEST_F(TlsCertTest, MismatchedKeyFallsBackAndFallbacksDiffer) {
    auto stranger = generateTemporaryCert("stranger");
    // The private key comes from another pair, so the panel files do not match. The provider
    // instead returns a temporary certificate named after the request. EVP_PKEY_eq gives 1 only
    // for equal keys, so the two calls must have generated separate keys.
    panelCertificate("mx.test", stranger.certificate->key.get());
    auto first = getCertificateForMail(layout, "mx.test");
    auto second = getCertificateForMail(layout, "mx.test");
    ASSERT_TRUE(first.certificate && second.certificate);
    EXPECT_EQ(commonName(first.certificate->leaf.get()), "mx.test");
    EXPECT_NE(EVP_PKEY_eq(first.certificate->key.get(), second.certificate->key.get()), 1);
}

}  // namespace
}  // namespace vx
