// ESMTP dialogues against the engine with a scripted session: rows of
// (line sent, reply expected).
#include "smtp/engine.h"
#include "smtp/plain_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::smtp {
namespace {

// Every call is appended to the shared vector, so tests can check which session calls the engine
// made and in what order.
struct FakeSession : Session {
    std::vector<std::string>* calls;
    explicit FakeSession(std::vector<std::string>* log) : calls(log) {}
    OpResult Auth(const std::string& user, const std::string& password) override {
        calls->push_back("Auth " + user + " " + password);
        // Only the password "good" succeeds, whatever the user name.
        if (password == "good") return std::nullopt;
        // A plain error carries text only, and the engine supplies the code itself: 454 4.7.0 for
        // AUTH in the tests below.
        return SessionError::plain("invalid username or password");
    }
    std::unique_ptr<SaslServer> AuthMech(const std::string& mechanism, OpResult& error) override;
    std::vector<std::string> AuthMechanisms() override { return {"PLAIN"}; }
    void Data(std::shared_ptr<const std::string> text, DataDone done) override {
        calls->push_back("Data " + *text);
        done(std::nullopt);
    }
    void Logout() override { calls->push_back("Logout"); }
    OpResult Mail(const std::string& from, const Parameters&) override {
        calls->push_back("Mail " + from);
        return std::nullopt;
    }
    OpResult Rcpt(const std::string& to, const Parameters&) override {
        calls->push_back("Rcpt " + to);
        // An "outside" prefix returns a complete SMTP reply that the engine passes through
        // verbatim. A "plain" prefix returns a text-only error that the engine renders as 451
        // 4.0.0.
        if (to.starts_with("outside")) return SessionError::smtp(554, {5, 7, 1}, "Relay access denied. Please authenticate.");
        if (to.starts_with("plain")) return SessionError::plain("lookup failed");
        return std::nullopt;
    }
    void Reset() override { calls->push_back("Reset"); }
};

// Any mechanism other than PLAIN fills error and returns null, and the engine answers with that
// reply. For PLAIN, the server hands the decoded credentials back to Auth, so they are recorded
// and checked in one place.
std::unique_ptr<SaslServer> FakeSession::AuthMech(const std::string& mechanism, OpResult& error) {
    if (mechanism != "PLAIN") {
        error = SessionError::smtp(504, {5, 7, 4}, "Unsupported authentication mechanism");
        return nullptr;
    }
    return makePlainServer([this](const std::string& u, const std::string& p) { return Auth(u, p); });
}

// Sessions write into the backend's own vector, so one list shows NewSession, session calls, Reset
// and Logout interleaved in order.
struct FakeBackend : Backend {
    std::vector<std::string> calls;
    std::unique_ptr<Session> NewSession() override {
        calls.push_back("NewSession");
        return std::make_unique<FakeSession>(&calls);
    }
};

struct Row {
    std::string send;
    std::string expect;  // whole output of that line
};

class EngineTest : public ::testing::Test {
protected:
    FakeBackend backend;
    // The expected replies bear out these settings. The host name appears in the greeting. 100 is
    // the size limit, so SIZE 100 is advertised and SIZE=101 is refused. 3 is the recipient
    // maximum, advertised as RCPTMAX=3.
    Engine engine{backend, EngineSettings{"mx.test", 100, 3}};

    // Feeds one line; DATA text and delivery are run the way the I/O layer does.
    Step send(const std::string& line) { return engine.onLine(line); }

    // The whole output of each line is compared, so a missing or extra reply line fails the row.
    void run(const std::vector<Row>& rows) {
        for (auto& row : rows) EXPECT_EQ(send(row.send).output, row.expect) << "after: " << row.send;
    }
    // Brings the engine to the greeted TLS state that AUTH needs. The second EHLO is required
    // because STARTTLS forgets the first greeting.
    void greetTls() {
        send("EHLO c");
        send("STARTTLS");
        engine.onTlsResult(true);
        send("EHLO c");
    }
};

// Before TLS the EHLO list offers STARTTLS but not AUTH, and it ends with the SIZE and LIMITS
// lines.
TEST_F(EngineTest, GreetingAndEhloBeforeTls) {
    EXPECT_EQ(engine.greet().output, "220 mx.test ESMTP Service Ready\r\n");
    EXPECT_EQ(send("EHLO client.example").output,
              "250-Hello client.example\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-ENHANCEDSTATUSCODES\r\n"
              "250-CHUNKING\r\n250-STARTTLS\r\n250-SIZE 100\r\n250 LIMITS RCPTMAX=3\r\n");
}

// STARTTLS discards the greeting and the open transaction. The backend sees Reset and Logout on
// the old session, then a NewSession, and MAIL is refused until EHLO is sent again. After TLS,
// AUTH PLAIN takes the place of STARTTLS in the list.
TEST_F(EngineTest, StartTlsForgetsGreetingAndOffersAuth) {
    send("EHLO c");
    send("MAIL FROM:<a@b.c>");
    Step step = send("STARTTLS");
    EXPECT_EQ(step.output, "220 2.0.0 Ready to start TLS\r\n");
    EXPECT_EQ(step.next, Next::StartTls);
    engine.onTlsResult(true);
    EXPECT_EQ(send("MAIL FROM:<a@b.c>").output, "502 5.5.1 Please introduce yourself first.\r\n");
    EXPECT_EQ(send("EHLO c").output,
              "250-Hello c\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-ENHANCEDSTATUSCODES\r\n250-CHUNKING\r\n"
              "250-AUTH PLAIN\r\n250-SIZE 100\r\n250 LIMITS RCPTMAX=3\r\n");
    EXPECT_EQ(send("STARTTLS").output, "502 5.5.1 Already running in TLS\r\n");
    std::vector<std::string> expected = {"NewSession", "Mail a@b.c", "Reset", "Logout", "NewSession"};
    EXPECT_EQ(backend.calls, expected);
}

// A failed handshake gives a final reply together with Next::Close.
TEST_F(EngineTest, FailedHandshakeClosesWithItsReply) {
    send("EHLO c");
    send("STARTTLS");
    Step step = engine.onTlsResult(false);
    EXPECT_EQ(step.output, "550 5.0.0 Handshake error\r\n");
    EXPECT_EQ(step.next, Next::Close);
}

// The rows depend on their order. RCPT and DATA are refused before MAIL, and SIZE=101 exceeds the
// limit of 100 while SIZE=100 passes. A RCPT refused by the session does not stop later ones.
// NOTIFY and SMTPUTF8 get 504. RSET clears the transaction, so MAIL FROM:<> is then accepted.
TEST_F(EngineTest, TransactionReplies) {
    run({
        {"HELO c", "250 2.0.0 Hello c\r\n"},
        {"RCPT TO:<a@b.c>", "502 5.5.1 Missing MAIL FROM command.\r\n"},
        {"DATA", "502 5.5.1 Missing RCPT TO command.\r\n"},
        {"MAIL FROM:<a@b.c> SIZE=101", "552 5.3.4 Max message size exceeded\r\n"},
        {"MAIL FROM:<a@b.c> SIZE=100 BODY=8BITMIME", "250 2.0.0 Roger, accepting mail from <a@b.c>\r\n"},
        {"RCPT TO:<outside@x.org>", "554 5.7.1 Relay access denied. Please authenticate.\r\n"},
        {"RCPT TO:<plain@x.org>", "451 4.0.0 lookup failed\r\n"},
        {"RCPT TO:<b@d.e>", "250 2.0.0 I'll make sure <b@d.e> gets this\r\n"},
        {"RCPT TO:<b@d.e> NOTIFY=NEVER", "504 5.5.4 NOTIFY is not implemented\r\n"},
        {"RCPT TO:<postmaster>", "501 5.5.2 Was expecting RCPT arg syntax of TO:<address>\r\n"},
        {"DATA x", "501 5.5.4 DATA command should not have any arguments\r\n"},
        {"RSET", "250 2.0.0 Session reset\r\n"},
        {"MAIL FROM:<>", "250 2.0.0 Roger, accepting mail from <>\r\n"},
        {"NOOP", "250 2.0.0 I have successfully done nothing\r\n"},
        {"VRFY x", "252 2.5.0 Cannot VRFY user, but will accept message\r\n"},
        {"EXPN x", "502 5.5.1 EXPN command not implemented\r\n"},
        {"MAIL FROM:<a@b.c> SMTPUTF8", "504 5.5.4 SMTPUTF8 is not implemented\r\n"},
        {"QUIT", "221 2.0.0 Bye\r\n"},
    });
}

// The refused outside recipient does not count toward the limit of 3, so the fourth acceptable
// RCPT gets 452. After RSET the count starts again from zero.
TEST_F(EngineTest, RecipientLimitCountsAcceptedRecipientsOnly) {
    send("EHLO c");
    send("MAIL FROM:<a@b.c>");
    send("RCPT TO:<outside@x.org>");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(send("RCPT TO:<r@d.e>").output.starts_with("250 "));
    EXPECT_EQ(send("RCPT TO:<r@d.e>").output, "452 4.5.3 Maximum limit of 3 recipients reached\r\n");
    send("RSET");
    send("MAIL FROM:<a@b.c>");
    EXPECT_TRUE(send("RCPT TO:<r@d.e>").output.starts_with("250 "));
}

// DATA hands reading to the I/O layer through ReadData. The text, with the too-large flag false,
// leads to DeliverMessage, and takeMessage yields that text. onDataResult replies and resets, so a
// second DATA lacks recipients and Reset is the last backend call.
TEST_F(EngineTest, DataIsDeliveredThenReset) {
    send("EHLO c");
    send("MAIL FROM:<a@b.c>");
    send("RCPT TO:<r@d.e>");
    Step step = send("DATA");
    EXPECT_EQ(step.output, "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
    EXPECT_EQ(step.next, Next::ReadData);
    EXPECT_EQ(engine.onDataRead("Subject: x\r\n\r\nhi\r\n", false).next, Next::DeliverMessage);
    EXPECT_EQ(*engine.takeMessage(), "Subject: x\r\n\r\nhi\r\n");
    EXPECT_EQ(engine.onDataResult(std::nullopt).output, "250 2.0.0 OK: queued\r\n");
    EXPECT_EQ(send("DATA").output, "502 5.5.1 Missing RCPT TO command.\r\n");
    EXPECT_EQ(backend.calls.back(), "Reset");
}

// The too-large flag gives 552. A failed delivery wraps its text in a 554 reply. A transfer
// timeout replies and then closes the connection.
TEST_F(EngineTest, DataFailuresAndErrors) {
    send("EHLO c");
    send("MAIL FROM:<a@b.c>");
    send("RCPT TO:<r@d.e>");
    send("DATA");
    EXPECT_EQ(engine.onDataRead("", true).output, "552 5.3.4 Maximum message size exceeded\r\n");
    EXPECT_EQ(engine.onDataResult(SessionError::plain("broken pipe")).output,
              "554 5.0.0 Error: transaction failed: broken pipe\r\n");
    Step timeout = engine.onTransferFailure(ReadFailure::Timeout);
    EXPECT_EQ(timeout.next, Next::Close);
    EXPECT_EQ(timeout.output, "554 5.0.0 Error: transaction failed: i/o timeout\r\n");
}

// The BDAT size comes back as chunkSize for the I/O layer to read. A chunk that is not last is
// answered with Continue, and DATA is refused while a transfer is open. The chunks "Hello" and "
// me" are joined into "Hello me" and delivered at LAST.
TEST_F(EngineTest, ChunkingCollectsChunksUntilLast) {
    send("EHLO c");
    send("MAIL FROM:<a@b.c>");
    send("RCPT TO:<r@d.e>");
    Step step = send("BDAT 5");
    EXPECT_EQ(step.next, Next::ReadChunk);
    EXPECT_EQ(step.chunkSize, 5u);
    EXPECT_EQ(engine.onChunk("Hello").output, "250 2.0.0 Continue\r\n");
    EXPECT_EQ(send("DATA").output, "502 5.5.1 DATA not allowed during message transfer\r\n");
    step = send("BDAT 3 LAST");
    EXPECT_EQ(engine.onChunk(" me").next, Next::DeliverMessage);
    EXPECT_EQ(*engine.takeMessage(), "Hello me");
    EXPECT_EQ(engine.onDataResult(std::nullopt).output, "250 2.0.0 OK: queued\r\n");
}

// A refused BDAT still returns its size with DiscardChunk, so the I/O layer reads and drops those
// 7 bytes instead of taking them as commands. BDAT 101 exceeds the limit of 100 and ends the
// transaction, which is why the next BDAT lacks recipients.
TEST_F(EngineTest, RefusedChunksAreDiscardedNotParsed) {
    send("EHLO c");
    Step step = send("BDAT 7 LAST");
    EXPECT_EQ(step.output, "502 5.5.1 Missing RCPT TO command.\r\n");
    EXPECT_EQ(step.next, Next::DiscardChunk);
    EXPECT_EQ(step.chunkSize, 7u);
    send("MAIL FROM:<a@b.c>");
    send("RCPT TO:<r@d.e>");
    step = send("BDAT 101");
    EXPECT_EQ(step.output, "552 5.3.4 Max message size exceeded\r\n");
    EXPECT_EQ(step.next, Next::DiscardChunk);
    EXPECT_EQ(send("BDAT 1").output, "502 5.5.1 Missing RCPT TO command.\r\n");
}

// AUTH before STARTTLS gets 523, whatever credentials are sent.
TEST_F(EngineTest, AuthRequiresTls) {
    send("EHLO c");
    EXPECT_EQ(send("AUTH PLAIN AGJvYgBnb29k").output, "523 5.7.10 TLS is required\r\n");
}

// The response can come inline or after the empty 334 prompt, and "*" cancels the exchange. Bad
// base64 and a malformed PLAIN response both get 454. A response with a non-empty first field is
// refused even with the good password. After one success, any further AUTH gets 503.
TEST_F(EngineTest, AuthPlainExchanges) {
    greetTls();
    run({
        {"AUTH LOGIN", "504 5.7.4 Unsupported authentication mechanism\r\n"},
        {"AUTH PLAIN !!!", "454 4.7.0 Invalid base64 data\r\n"},
        {"AUTH PLAIN =", "454 4.7.0 Malformed PLAIN response\r\n"},
        {"AUTH PLAIN", "334 \r\n"},
        {"*", "501 5.0.0 Negotiation cancelled\r\n"},
        {"AUTH PLAIN", "334 \r\n"},
        {"not base64!", "454 4.7.0 Invalid base64 data\r\n"},
        {"AUTH PLAIN AGJvYgBiYWQ=", "454 4.7.0 invalid username or password\r\n"},
        {"AUTH PLAIN ZXZlAGJvYgBnb29k", "454 4.7.0 invalid username or password\r\n"},  // eve\0bob\0good
        {"AUTH PLAIN", "334 \r\n"},
        {"AGJvYgBnb29k", "235 2.0.0 Authentication succeeded\r\n"},
        {"AUTH PLAIN AGJvYgBnb29k", "503 5.5.1 Already authenticated\r\n"},
    });
}

// An empty line gets 500, while unknown words get 501. The fourth error in this run adds a closing
// line to its own reply and returns Next::Close.
TEST_F(EngineTest, SyntaxErrorsCloseAfterTooMany) {
    run({
        {"", "500 5.5.2 Error: bad syntax\r\n"},
        {"XY", "501 5.5.2 Bad command\r\n"},
        {"FOOBAR", "501 5.5.2 Bad command\r\n"},
    });
    Step step = send("WHAT now");
    EXPECT_EQ(step.output,
              "500 5.5.2 Syntax errors, WHAT command unrecognized\r\n500 5.5.1 Too many errors. Quiting now\r\n");
    EXPECT_EQ(step.next, Next::Close);
}

TEST_F(EngineTest, ReadFailureReplies) {
    EXPECT_EQ(engine.onReadFailure(ReadFailure::Timeout).output, "421 4.4.2 Idle timeout, bye bye\r\n");
    EXPECT_EQ(engine.onReadFailure(ReadFailure::TooLongLine).output,
              "500 5.4.0 Too long line, closing connection\r\n");
    // End of stream produces no output, since there is no one left to read a reply.
    EXPECT_EQ(engine.onReadFailure(ReadFailure::EndOfStream).output, "");
}

}  // namespace
}  // namespace vx::smtp
