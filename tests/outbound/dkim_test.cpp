// DKIM keys (files, modes, refusals, concurrency), the signature field's form,
// and signatures checked by an independent verifier (python3-dkim).
#include "outbound/dkim.h"

#include "core/log.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <thread>

using namespace vx::outbound;
using vx::outbound::testing::readFile;
using vx::outbound::testing::TempHome;
using vx::outbound::testing::writeFile;

namespace {

const std::string kMessage =
    "Message-ID: <1.2@Example.ORG>\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\nFrom: a@Example.ORG\r\n"
    "To: b@dest.test\r\nSubject: Hello\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "<p>Hi</p>\r\n";

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

struct DkimTest : ::testing::Test {
    void SetUp() override {
        log = std::tmpfile();
        vx::setLogStream(log);
    }
    void TearDown() override {
        vx::setLogStream(nullptr);
        std::fclose(log);
    }
    std::string logText() {
        std::fflush(log);
        std::rewind(log);
        std::string text;
        for (int c; (c = std::fgetc(log)) != EOF;) text += static_cast<char>(c);
        return text;
    }
    std::filesystem::path keyFile(const std::string& name) { return home.layout.dkimDir() / name; }
    TempHome home;
    std::FILE* log = nullptr;
};

// Runs python3-dkim's verifier on `message` with the TXT record of `publicKey`.
bool verifiedByPythonDkim(const std::filesystem::path& dir, const std::string& message,
                          const std::string& publicKey) {
    writeFile(dir / "signed.eml", message);
    writeFile(dir / "verify.py",
              "import sys, dkim\n"
              "record = ('v=DKIM1; k=rsa; p=' + sys.argv[2]).encode()\n"
              "ok = dkim.verify(open(sys.argv[1], 'rb').read(), dnsfunc=lambda name, timeout=5: record)\n"
              "sys.exit(0 if ok else 1)\n");
    std::string command = "/usr/bin/python3 " + (dir / "verify.py").string() + " " +
                          (dir / "signed.eml").string() + " " + publicKey;
    int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string pkcs8Pem(EVP_PKEY* key) {
    BIO* memory = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(memory, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(memory, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(memory);
    return pem;
}

}  // namespace

TEST_F(DkimTest, FirstUseCreatesPrivateKeyFileAndLaterUsesReadIt) {
    auto first = getDKIMPublicKey(home.layout, "Example.ORG");
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.publicKeyBase64.size(), 392u);
    EXPECT_EQ(first.publicKeyBase64.find_first_of(" \r\n"), std::string::npos);
    EXPECT_EQ(modeOf(home.layout.dkimDir()), 0700u);
    EXPECT_EQ(modeOf(keyFile("example.org.pem")), 0600u);
    EXPECT_EQ(readFile(keyFile("example.org.pem")).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_NE(logText().find("[DKIM] Generating new 2048-bit RSA key for example.org\n"), std::string::npos);

    auto again = getDKIMPublicKey(home.layout, "example.org");
    EXPECT_EQ(again.publicKeyBase64, first.publicKeyBase64);
    auto key = getDKIMKey(home.layout, "EXAMPLE.org");
    EXPECT_EQ(key.selector, "default");
    EXPECT_TRUE(key.key);
}

TEST_F(DkimTest, DomainsThatAreNotPlainFileNamesNeverBecomePaths) {
    for (const std::string& domain : std::vector<std::string>{"", "/", "..", "a/b", "x..y", "../etc", std::string("a\0b", 3)}) {
        auto result = getDKIMKey(home.layout, domain);
        EXPECT_FALSE(result.error.empty()) << domain;
        EXPECT_FALSE(result.key);
    }
    EXPECT_FALSE(std::filesystem::exists(home.layout.dkimDir()));
    auto signed_ = signEmail(home.layout, "..", kMessage);
    EXPECT_EQ(signed_.error, "");
    EXPECT_EQ(signed_.message, kMessage);
    EXPECT_NE(logText().find("[DKIM] Warning: Could not get key for ..: "), std::string::npos);
    EXPECT_NE(logText().find(". Sending unsigned.\n"), std::string::npos);
}

TEST_F(DkimTest, KeyFileContentsTable) {
    ASSERT_EQ(getDKIMKey(home.layout, "source.test").error, "");
    std::string pkcs1 = readFile(keyFile("source.test.pem"));
    std::string pkcs8 = pkcs8Pem(getDKIMKey(home.layout, "source.test").key.get());
    ASSERT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    struct Case {
        std::string content;
        bool accepted;
        std::string error;
    } cases[] = {
        {"leading text\n" + pkcs1 + "trailing", true, ""},
        {"", false, "failed to decode PEM"},
        {"no pem here", false, "failed to decode PEM"},
        {pkcs8, false, "failed to parse PKCS#1 RSA private key"},
    };
    for (const auto& c : cases) {
        writeFile(keyFile("case.test.pem"), c.content);
        auto result = getDKIMKey(home.layout, "case.test");
        EXPECT_EQ(result.key != nullptr, c.accepted) << c.content;
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(readFile(keyFile("case.test.pem")), c.content) << "an unusable file is never replaced";
    }
}

TEST_F(DkimTest, ConcurrentFirstUsesEndWithOneKey) {
    std::vector<std::string> keys(4);
    std::vector<std::thread> threads;
    for (auto& key : keys)
        threads.emplace_back([&] { key = getDKIMPublicKey(home.layout, "race.test").publicKeyBase64; });
    for (auto& thread : threads) thread.join();
    for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
    EXPECT_EQ(getDKIMPublicKey(home.layout, "race.test").publicKeyBase64, keys[0]);
    std::string log = logText();
    size_t generated = 0;
    for (size_t at = log.find("Generating"); at != std::string::npos; at = log.find("Generating", at + 1))
        ++generated;
    EXPECT_EQ(generated, 1u);
}

TEST_F(DkimTest, SignatureFieldForm) {
    auto key = getDKIMKey(home.layout, "example.org");
    ASSERT_EQ(key.error, "");
    auto result = dkimSignatureField(kMessage, "Example.ORG", "default", key.key.get(), 1700000000);
    ASSERT_EQ(result.error, "");
    const std::string tags =
        "DKIM-Signature: a=rsa-sha256; bh=/ybgfrBggrxhCN9LqFQfsAzlyM0u8AO0RM7xeleePAU=;\r\n"
        " c=simple/simple; d=Example.ORG;\r\n"
        " h=Message-ID:Date:From:To:Subject:MIME-Version:Content-Type; s=default;\r\n"
        " t=1700000000; v=1;\r\n";
    ASSERT_EQ(result.field.substr(0, tags.size()), tags);
    std::regex signature(
        " b=[A-Za-z0-9+/]{72}\r\n [A-Za-z0-9+/]{75}\r\n [A-Za-z0-9+/]{75}\r\n [A-Za-z0-9+/]{75}\r\n "
        "[A-Za-z0-9+/]{45}==\r\n");
    EXPECT_TRUE(std::regex_match(result.field.substr(tags.size()), signature)) << result.field;
}

TEST_F(DkimTest, SignaturesVerifyWithAnIndependentVerifier) {
    auto publicKey = getDKIMPublicKey(home.layout, "example.org");
    ASSERT_EQ(publicKey.error, "");
    std::string messages[] = {
        kMessage,
        // Repeated and folded fields, a dotted line, trailing empty lines.
        "Received: from a\r\nReceived: from b\r\n\tby c\r\nFrom: a@Example.ORG\r\nSubject: two\r\n lines\r\n\r\n"
        ".dot\r\nbody\r\n\r\n\r\n",
        "From: a@Example.ORG\r\n\r\n",
    };
    for (const auto& message : messages) {
        auto signed_ = signEmail(home.layout, "Example.ORG", message);
        ASSERT_EQ(signed_.error, "");
        ASSERT_EQ(signed_.message.substr(signed_.message.size() - message.size()), message);
        EXPECT_TRUE(verifiedByPythonDkim(home.root, signed_.message, publicKey.publicKeyBase64)) << message;
        std::string tampered = signed_.message;
        tampered.replace(tampered.find("From: a@"), 8, "From: z@");
        EXPECT_FALSE(verifiedByPythonDkim(home.root, tampered, publicKey.publicKeyBase64));
    }
}
