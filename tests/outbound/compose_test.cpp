// Composition against golden messages: header order and byte form, display
// names, attachments, and the mended header and long-line cases.
#include "outbound/compose.h"

#include "core/log.h"
#include "core/mailstore.h"
#include "outbound/mime_encode.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace vx::outbound;
using vx::outbound::testing::TempHome;
using vx::outbound::testing::writeFile;

namespace {

const MessageStamp kStamp{1700000000123456789, 4242, "Tue, 14 Nov 2023 22:13:20 +0000", 0xabc123};
const std::string kHead =
    "Message-ID: <1700000000123456789.4242@example.org>\r\n"
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n";

struct ComposeTest : ::testing::Test {
    void SetUp() override {
        vx::setLogStream(std::tmpfile());
        db = vx::initDB(home.layout);
        ASSERT_TRUE(db);
        db->exec("INSERT INTO mail_addresses (address, domain, local_part, full_name, owner) "
                 "VALUES ('named@example.org', 'example.org', 'named', 'Named Person', 'u')");
    }
    void TearDown() override { vx::setLogStream(nullptr); }
    TempHome home;
    std::shared_ptr<vx::db::Database> db;
};

OutgoingMail mail(std::string sender, std::string to, std::string cc = "", std::string bcc = "") {
    return {sender, to, cc, bcc, "Hello there", "<p>Hi</p>", {}};
}

}  // namespace

TEST_F(ComposeTest, GoldenSinglePartMessages) {
    struct Case {
        const char* name;
        OutgoingMail input;
        std::string expected;
    } cases[] = {
        {"no cc", mail("alice@example.org", "bob@dest.test"),
         kHead + "From: alice@example.org\r\nTo: bob@dest.test\r\nSubject: Hello there\r\nMIME-Version: 1.0\r\n"
                 "Content-Type: text/html; charset=UTF-8\r\n\r\n<p>Hi</p>\r\n"},
        {"cc", mail("alice@example.org", "bob@dest.test", "carol@dest.test, dan@dest.test", "eve@dest.test"),
         kHead + "From: alice@example.org\r\nTo: bob@dest.test\r\nCc: carol@dest.test, dan@dest.test\r\n"
                 "Subject: Hello there\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                 "<p>Hi</p>\r\n"},
        {"display name", mail("named@example.org", "bob@dest.test"),
         kHead + "From: \"Named Person\" <named@example.org>\r\nTo: bob@dest.test\r\nSubject: Hello there\r\n"
                 "MIME-Version: 1.0\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n<p>Hi</p>\r\n"},
        {"angle brackets kept", mail("Someone <named@example.org>", "bob@dest.test"),
         kHead + "From: Someone <named@example.org>\r\nTo: bob@dest.test\r\nSubject: Hello there\r\n"
                 "MIME-Version: 1.0\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n<p>Hi</p>\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(buildMessage(*db, c.input, kStamp).text, c.expected) << c.name;
}

TEST_F(ComposeTest, EnvelopeIsToThenCcThenBccWithNothingRemoved) {
    auto composed = buildMessage(*db, mail("alice@example.org", "b@x.test,", "c@x.test", "b@x.test"), kStamp);
    EXPECT_EQ(composed.envelope, (std::vector<std::string>{"b@x.test", "", "c@x.test", "b@x.test"}));
    EXPECT_EQ(composed.text.find("Bcc"), std::string::npos);
    EXPECT_EQ(composed.domain, "example.org");
}

TEST_F(ComposeTest, InvalidSenderSignsAsLocalhost) {
    auto composed = buildMessage(*db, mail("a@@example.org", "b@x.test"), kStamp);
    EXPECT_EQ(composed.domain, "localhost");
    EXPECT_NE(composed.text.find("Message-ID: <1700000000123456789.4242@localhost>\r\n"), std::string::npos);
}

TEST_F(ComposeTest, GoldenMultipartSkipsMissingFileAndWrapsBase64At76) {
    std::string bytes(100, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    auto path = home.root / "att" / "1700000000000000000_report.bin";
    writeFile(path, bytes);
    OutgoingMail input = mail("alice@example.org", "bob@dest.test");
    input.attachmentPaths = {(home.root / "gone.txt").string(), path.string()};
    std::string encoded = base64(bytes);
    ASSERT_EQ(encoded.size(), 136u);
    std::string expected =
        kHead +
        "From: alice@example.org\r\nTo: bob@dest.test\r\nSubject: Hello there\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=npabc123\r\n\r\n"
        "--npabc123\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n<p>Hi</p>\r\n\r\n"
        "--npabc123\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"1700000000000000000_report.bin\"\r\n\r\n" +
        encoded.substr(0, 76) + "\r\n" + encoded.substr(76) + "\r\n\r\n--npabc123--\r\n";
    EXPECT_EQ(buildMessage(*db, input, kStamp).text, expected);
}

TEST_F(ComposeTest, AllAttachmentsMissingStillGivesMultipart) {
    OutgoingMail input = mail("alice@example.org", "bob@dest.test");
    input.attachmentPaths = {(home.root / "gone").string()};
    auto text = buildMessage(*db, input, kStamp).text;
    EXPECT_NE(text.find("boundary=npabc123\r\n\r\n--npabc123\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                        "<p>Hi</p>\r\n\r\n--npabc123--\r\n"),
              std::string::npos);
}

TEST_F(ComposeTest, StoredTextCannotAddHeaderLines) {
    OutgoingMail input{"alice@example.org", "bob@dest.test\r\nBcc: x@evil.test", "c@dest.test\n", "",
                       "Hi\r\nX-Injected: yes", "<p>Hi</p>", {}};
    auto text = buildMessage(*db, input, kStamp).text;
    EXPECT_NE(text.find("\r\nTo: bob@dest.test Bcc: x@evil.test\r\nCc: c@dest.test \r\n"
                        "Subject: Hi X-Injected: yes\r\nMIME-Version: 1.0\r\n"),
              std::string::npos)
        << text;
}

TEST_F(ComposeTest, OnlyAnOverlongBodyLineSwitchesToQuotedPrintable) {
    OutgoingMail input = mail("alice@example.org", "bob@dest.test");
    input.body = std::string(998, 'a') + "\r\nshort";
    EXPECT_EQ(buildMessage(*db, input, kStamp).text.find("quoted-printable"), std::string::npos);

    input.body = "<p>" + std::string(1000, 'x') + "=\xc3\xa9</p>\nnext ";
    auto text = buildMessage(*db, input, kStamp).text;
    auto part = text.find("Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable"
                          "\r\n\r\n");
    ASSERT_NE(part, std::string::npos) << text;
    std::string body = text.substr(text.find("\r\n\r\n", part) + 4);
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find("\r\n", start);
        EXPECT_LE(end - start, 76u);
        start = end + 2;
    }
    EXPECT_NE(body.find("=3D=C3=A9</p>\r\nnext=20\r\n"), std::string::npos) << body;
}

TEST(QuotedPrintable, Table) {
    std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"a=b", "a=3Db"},
        {"tab\t\nx", "tab=09\r\nx"},
        {"caf\xc3\xa9", "caf=C3=A9"},
        {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
        {std::string(76, 'a'), std::string(76, 'a')},
        {"line\r\nnext\rbare", "line\r\nnext=0Dbare"},
    };
    for (const auto& [input, encoded] : cases) EXPECT_EQ(quotedPrintable(input), encoded) << input;
}

TEST(MessageDate, Rfc5322FormInLocalZone) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    EXPECT_EQ(formatMessageDate(1700000000), "Tue, 14 Nov 2023 23:13:20 +0100");
    EXPECT_EQ(formatMessageDate(1689000000), "Mon, 10 Jul 2023 16:40:00 +0200");
    setenv("TZ", "America/St_Johns", 1);
    tzset();
    EXPECT_EQ(formatMessageDate(1700000000), "Tue, 14 Nov 2023 18:43:20 -0330");
    unsetenv("TZ");
    tzset();
}

TEST(MessageStamp, TwoMessagesDifferInIdButShareThePid) {
    auto first = currentStamp(), second = currentStamp();
    EXPECT_NE(first.idNanos, second.idNanos);
    EXPECT_EQ(first.pid, second.pid);
}
