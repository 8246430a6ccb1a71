// The SMTP client against a scripted loopback server: dialogue rows of
// (expected command, reply), error texts, the QUIT rule, time-outs and the
// checks before AUTH. Also the pure protocol helpers and MX ordering.
#include "outbound/mx_lookup.h"
#include "outbound/smtp_protocol.h"
#include "outbound/transport.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

using namespace vx::outbound;
using namespace std::chrono_literals;

namespace {

struct Step {
    std::string expect;  // prefix of the client's line ("" for the greeting: nothing read)
    std::string reply;   // sent with CRLF; "" closes the connection instead
};

// Accepts one connection and plays `script`; after a 354 reply it reads the
// message up to the terminating dot. Records everything the client sent.
class ScriptedServer {
public:
    ScriptedServer(std::vector<Step> script, const char* address = "127.0.0.1") : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &bound.sin_addr);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
        ::listen(listener_, 1);
        socklen_t length = sizeof bound;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string address(const char* host = "127.0.0.1") const { return std::string(host) + ":" + std::to_string(port_); }
    std::string transcript() {
        thread_.join();
        thread_ = std::thread([] {});
        return transcript_;
    }

private:
    void run() {
        int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        std::string pending;
        bool inData = false;
        for (const auto& step : script_) {
            if (!step.expect.empty() || inData) {
                std::string terminator = inData ? "\r\n.\r\n" : "\r\n";
                size_t end;
                while ((end = pending.find(terminator)) == std::string::npos) {
                    char chunk[4096];
                    ssize_t count = ::read(client, chunk, sizeof chunk);
                    if (count <= 0) return (void)::close(client);
                    pending.append(chunk, static_cast<size_t>(count));
                }
                std::string unit = pending.substr(0, end + terminator.size());
                pending.erase(0, unit.size());
                transcript_ += unit;
                EXPECT_EQ(unit.rfind(step.expect, 0), 0u) << unit;
            }
            if (step.reply.empty()) break;
            std::string reply = step.reply + "\r\n";
            ::write(client, reply.data(), reply.size());
            inData = step.reply.rfind("354", 0) == 0;
        }
        ::close(client);
    }

    std::vector<Step> script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::string transcript_;
};

TransportOptions options() {
    static vx::outbound::testing::TempHome home;  // no serverconfig.json: hello name "localhost"
    TransportOptions result{home.layout, 25, {}};
    result.timeouts = {2000ms, 2000ms, 2000ms, 2000ms};
    return result;
}

const std::vector<Step> kAccepting = {
    {"", "220 sink ESMTP"},
    {"EHLO localhost\r\n", "250-sink\r\n250-8BITMIME\r\n250 SMTPUTF8"},
    {"MAIL FROM:<a@x.test> BODY=8BITMIME SMTPUTF8\r\n", "250 ok"},
    {"RCPT TO:<b@y.test>\r\n", "251 will forward"},
    {"RCPT TO:<c@y.test>\r\n", "250 ok"},
    {"DATA\r\n", "354 go"},
    {"Subject: s\r\n\r\n..dot\r\nbare\r\nend\r\n.\r\n", "250 queued"},
    {"QUIT\r\n", "221 bye"},
};

}  // namespace

TEST(SmtpClient, DeliversWithDotStuffingAndEightBitMime) {
    ScriptedServer server(kAccepting);
    auto error = sendMail4(options(), server.address(), std::nullopt, "a@x.test", {"b@y.test", "c@y.test"},
                           "Subject: s\r\n\r\n.dot\nbare\r\nend");
    EXPECT_EQ(error, std::nullopt);
    EXPECT_NE(server.transcript().find("QUIT"), std::string::npos);
}

TEST(SmtpClient, DialogueOutcomes) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::optional<RelayCredentials> credentials;
        DeliveryError expected;
        std::string neverSent = "AUTH";
    } cases[] = {
        {"greeting refused", {{"", "554 5.3.2 go away"}}, std::nullopt, "554 5.3.2 go away"},
        {"HELO after refused EHLO, no extensions",
         {{"", "220 old"}, {"EHLO", "500 what"}, {"HELO localhost\r\n", "250 hi"},
          {"MAIL FROM:<a@x.test>\r\n", "250 ok"}, {"RCPT", "250 ok"}, {"DATA", "354 go"}, {"m", "250 ok"},
          {"QUIT", "221 bye"}},
         RelayCredentials{"u", "p", "127.0.0.1"}, std::nullopt},
        {"first rejected recipient ends the transaction",
         {{"", "220 x"}, {"EHLO", "250 x"}, {"MAIL", "250 ok"}, {"RCPT", "550 5.1.1 no such user"},
          {"QUIT", "221 bye"}},
         std::nullopt, "550 5.1.1 no such user"},
        {"multi-line error reply",
         {{"", "220 x"}, {"EHLO", "250 x"}, {"MAIL", "451-4.3.0 try\r\n451 4.3.0 later"}},
         std::nullopt, "451 4.3.0 try\n4.3.0 later"},
        {"message refused after the dot",
         {{"", "220 x"}, {"EHLO", "250 x"}, {"MAIL", "250 ok"}, {"RCPT", "250 ok"}, {"DATA", "354 go"},
          {"m", "554 5.7.1 spam"}},
         std::nullopt, "554 5.7.1 spam"},
        {"accepted message survives a failed QUIT",
         {{"", "220 x"}, {"EHLO", "250 x"}, {"MAIL", "250 ok"}, {"RCPT", "250 ok"}, {"DATA", "354 go"},
          {"m", "250 queued"}, {"QUIT", ""}},
         std::nullopt, std::nullopt},
        {"AUTH PLAIN on a local host",
         {{"", "220 x"}, {"EHLO", "250-x\r\n250 AUTH PLAIN LOGIN"}, {"AUTH PLAIN AHVzZXIAcGFzcw==\r\n", "235 ok"},
          {"MAIL", "250 ok"}, {"RCPT", "250 ok"}, {"DATA", "354 go"}, {"m", "250 ok"}, {"QUIT", "221 bye"}},
         RelayCredentials{"user", "pass", "127.0.0.1"}, std::nullopt, "RSET"},
        {"credentials only for their own host",
         {{"", "220 x"}, {"EHLO", "250-x\r\n250 AUTH PLAIN"}},
         RelayCredentials{"user", "pass", "relay.example"}, "wrong host name"},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.script);
        auto error = sendMail4(options(), server.address(), c.credentials, "a@x.test", {"b@y.test"}, "m");
        EXPECT_EQ(error, c.expected) << c.name;
        EXPECT_EQ(server.transcript().find(c.neverSent), std::string::npos) << c.name;
    }
}

TEST(SmtpClient, CredentialsAreNeverSentInClearToARemoteHost) {
    ScriptedServer server({{"", "220 x"}, {"EHLO", "250-x\r\n250 AUTH PLAIN"}, {"QUIT", "221 bye"}}, "127.0.0.2");
    auto error = sendMail4(options(), server.address("127.0.0.2"), RelayCredentials{"u", "p", "127.0.0.2"},
                           "a@x.test", {"b@y.test"}, "m");
    EXPECT_EQ(error, "unencrypted connection");
    EXPECT_EQ(server.transcript().find("AUTH"), std::string::npos);
}

TEST(SmtpClient, SilentServerTimesOut) {
    auto opts = options();
    opts.timeouts.reply = 300ms;
    ScriptedServer silent(std::vector<Step>{Step{"EHLO", "250 never reached"}});  // no greeting
    auto started = std::chrono::steady_clock::now();
    auto error = sendMail4(opts, silent.address(), std::nullopt, "a@x.test", {"b@y.test"}, "m");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "i/o timeout after 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(SmtpClient, ConnectionErrorsAndLineBreaksInAddresses) {
    ScriptedServer server(std::vector<Step>{Step{"", "220 x"}});
    auto error = sendMail4(options(), server.address(), std::nullopt, "a@x.test", {"b@y.test>\r\nRSET"}, "m");
    EXPECT_EQ(error, "recipient address must not contain CR or LF");
    EXPECT_EQ(sendMail4(options(), server.address(), std::nullopt, "a@x.test\n", {"b@y.test"}, "m"),
              "sender address must not contain CR or LF");
    int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(closed, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
    socklen_t length = sizeof bound;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&bound), &length);
    auto refused = sendMail4(options(), "127.0.0.1:" + std::to_string(ntohs(bound.sin_port)), std::nullopt,
                             "a@x.test", {"b@y.test"}, "m");
    ::close(closed);
    EXPECT_EQ(refused, "Connection refused");
}

TEST(SmtpProtocol, DataBlockTable) {
    std::pair<std::string, std::string> cases[] = {
        {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
        {"a\nb", "a\r\nb\r\n.\r\n"},
        {".x\r\n..y\r\nz.\r\n", "..x\r\n...y\r\nz.\r\n.\r\n"},
        {"a\n.\n", "a\r\n..\r\n.\r\n"},
        {"", ".\r\n"},
        {"cr\ronly", "cr\ronly\r\n.\r\n"},
    };
    for (const auto& [message, block] : cases) EXPECT_EQ(encodeDataBlock(message), block) << message;
}

TEST(SmtpProtocol, RepliesAndKeywords) {
    auto reply = parseReply({"250-mx.example", "250-8bitmime", "250-SIZE 1000", "250 AUTH PLAIN LOGIN"});
    EXPECT_FALSE(reply.malformed);
    auto keywords = parseEhloKeywords(reply);
    EXPECT_EQ(keywords.count("8BITMIME"), 1u);
    EXPECT_EQ(keywords["AUTH"], "PLAIN LOGIN");
    EXPECT_EQ(keywords.count("MX.EXAMPLE"), 0u);
    EXPECT_TRUE(parseReply({"hello"}).malformed);
    EXPECT_TRUE(parseReply({"250-a", "251 b"}).malformed);
    EXPECT_EQ(parseReply({"221"}).errorText(), "221 ");
}

TEST(SmtpProtocol, SplitHostPortTable) {
    struct Case {
        std::string address, host, port;
        bool ok;
    } cases[] = {{"smtp.example:587", "smtp.example", "587", true},
                 {"mx.example.:25", "mx.example.", "25", true},
                 {"[::1]:25", "::1", "25", true},
                 {"smtp.example", "", "", false},
                 {"::1:25", "", "", false}};
    for (const auto& c : cases) {
        auto split = splitHostPort(c.address);
        EXPECT_EQ(split.ok, c.ok) << c.address;
        EXPECT_EQ(split.host, c.host);
        EXPECT_EQ(split.port, c.port);
    }
}

TEST(MxOrder, EqualPreferencesShuffledLowerFirst) {
    std::mt19937_64 random(7);
    std::set<std::string> firsts;
    for (int i = 0; i < 64; ++i) {
        std::vector<MxRecord> records = {{"c", 20}, {"a", 10}, {"z", 30}, {"b", 10}};
        orderMxHosts(records, random);
        firsts.insert(records[0].host);
        EXPECT_EQ(records[2].host, "c");
        EXPECT_EQ(records[3].host, "z");
        EXPECT_EQ(records[0].host == "a" ? records[1].host : records[0].host, "b");
    }
    EXPECT_EQ(firsts, (std::set<std::string>{"a", "b"}));
}

TEST(SendDirect, RecipientNeedsExactlyOneAt) {
    for (std::string recipient : {"nobody", "a@b@c.test", ""})
        EXPECT_EQ(sendDirect(options(), "a@x.test", recipient, "m"), "invalid recipient address") << recipient;
}
