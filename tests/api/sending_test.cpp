// The send endpoint: multipart with attachments, the JSON form, sender
// ownership, and the stored files' names and modes.
#include "api_fixture.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vx::api::testing_support {
namespace {
using namespace std::string_literals;

// The boundary string delimits every part built below, and sendForm sends the same value in the
// Content-Type header, so a body parses only when the two agree.
constexpr const char* kBoundary = "----vxBoundary7";

std::string field(const std::string& name, const std::string& value) {
    return "--"s + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
// Every upload goes under the same field name "attachments", so repeated calls add more files to
// one field rather than new fields.
std::string file(const std::string& filename, const std::string& content) {
    return "--"s + kBoundary + "\r\nContent-Disposition: form-data; name=\"attachments\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}
// The trailing "--" ends the body; UnparsableBodies shows that a body without it fails with
// "missing closing boundary".
std::string closing() { return "--"s + kBoundary + "--\r\n"; }

// Reads in binary mode so the NUL and CR bytes of uploaded content come back byte for byte.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits; the stat result is not checked, so a missing path yields 0 from the zeroed struct.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class SendingTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        addAddress("alice@a.test", "alice", "Alice A");
        addAddress("bob@b.test", "bob");
    }
    // The query string travels apart from the body, so tests can check how query values combine
    // with form fields.
    Answer sendForm(const std::string& user, const std::string& body, const std::string& query = "") {
        return call(apiMailSend, {user, body, query, "POST",
                                  {{"Content-Type", "multipart/form-data; boundary="s + kBoundary}}});
    }
    // Takes the newest outbox row (highest id), and the argument may be a whole SQL expression,
    // such as a concatenation of several columns.
    std::string outboxColumn(const char* column) {
        return scalar(fmt::format("SELECT {} FROM outbox ORDER BY id DESC LIMIT 1", column));
    }
};

TEST_F(SendingTest, MultipartWithAttachments) {
    // The s suffix keeps the embedded NUL; as a plain C string the content would end there.
    const std::string binary = "\x89PNG\r\n\0\xff"s;
    // Three uploads are sent, but the one with an empty filename is expected to be skipped, and
    // the two path-like names are expected to be reduced to their last component.
    std::string body = field("from", "alice@a.test") + field("to", "r@out.test") + field("cc", "c@out.test") +
                       field("bcc", "b@out.test") + field("subject", "Hi <there>") + field("body", "<p>x</p>") +
                       file("../../etc/passwd", "first") + file("C:/Users/me/pic.png", binary) +
                       file("", "empty file input") + closing();
    Answer answer = sendForm("alice", body);
    ASSERT_TRUE(answer.success()) << answer.body;
    EXPECT_EQ(answer.message(), "Email queued for delivery");

    // attachment_paths holds a JSON array of the stored file paths.
    auto paths = nlohmann::json::parse(outboxColumn("attachment_paths"));
    ASSERT_EQ(paths.size(), 2u);
    auto directory = context_.layout.attachmentsDir();
    std::filesystem::path first = paths[0].get<std::string>(), second = paths[1].get<std::string>();
    EXPECT_EQ(first.parent_path(), directory);
    // Stored names end in "_" plus the upload's base name, so "../../etc/passwd" lands inside the
    // attachments directory as something ending "_passwd".
    EXPECT_TRUE(first.filename().string().ends_with("_passwd"));
    EXPECT_TRUE(second.filename().string().ends_with("_pic.png"));
    EXPECT_EQ(readFile(first), "first");
    EXPECT_EQ(readFile(second), binary);
    EXPECT_EQ(modeOf(first), 0600u);
    EXPECT_EQ(modeOf(directory), 0700u);
    // Exactly two entries, which confirms that the part with an empty filename wrote no file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 2);

    EXPECT_EQ(outboxColumn("sender || '|' || recipient || '|' || cc || '|' || bcc || '|' || status"),
              "alice@a.test|r@out.test|c@out.test|b@out.test|pending");
    // The sent copy in emails carries the display name in its sender, keeps the subject's angle
    // brackets as given, sits in folder "sent" marked read, and has an empty file_path.
    EXPECT_EQ(scalar("SELECT sender || '|' || recipient || '|' || subject || '|' || folder || '|' || is_read || '|' "
                     "|| file_path FROM emails"),
              "\"Alice A\" <alice@a.test>|r@out.test|Hi <there>|sent|1|");
}

// Two uploads both named a.txt must land in different files, and each must keep its own content.
TEST_F(SendingTest, SameNameUploadsGetDistinctFiles) {
    ASSERT_TRUE(sendForm("alice", field("from", "alice@a.test") + file("a.txt", "1") + file("a.txt", "2") + closing())
                    .success());
    auto paths = nlohmann::json::parse(outboxColumn("attachment_paths"));
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_EQ(readFile(paths[0].get<std::string>()), "1");
    EXPECT_EQ(readFile(paths[1].get<std::string>()), "2");
}

TEST_F(SendingTest, SenderOwnership) {
    // alice names bob's address, so the request is refused and no outbox row is written; the
    // attachments directory still holds one entry afterwards.
    Answer refused = sendForm("alice", field("from", "bob@b.test") + file("kept.txt", "x") + closing());
    EXPECT_EQ(refused.message(), "You do not own the address 'bob@b.test'");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), "0");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(context_.layout.attachmentsDir()), {}), 1);

    // "Root" differs from "root" only in case and is refused, so the name check is case sensitive;
    // "root" may send from an address nobody owns.
    EXPECT_EQ(sendForm("Root", field("from", "nobody@x.test") + closing()).message(),
              "You do not own the address 'nobody@x.test'");
    ASSERT_TRUE(sendForm("root", field("from", "nobody@x.test") + closing()).success());
    // With no uploads, the column reads back as "null" rather than as an empty array.
    EXPECT_EQ(outboxColumn("attachment_paths"), "null");
    EXPECT_EQ(scalar("SELECT sender FROM emails"), "nobody@x.test");
}

TEST_F(SendingTest, QueryValueServesForAMissingField) {
    // The form gives from and the query gives to and from: the query's "to" fills the missing
    // field, and the form's "from" wins, so the sender stays alice.
    ASSERT_TRUE(sendForm("alice", field("from", "alice@a.test") + closing(), "to=q%40out.test&from=bob%40b.test")
                    .success());
    EXPECT_EQ(outboxColumn("sender || '|' || recipient"), "alice@a.test|q@out.test");
}

TEST_F(SendingTest, JsonForm) {
    Answer answer = post(apiMailSend, "alice",
                         R"({"From":"alice@a.test","to":"r@out.test","cc":"c@out.test","subject":"S","body":"B"})");
    ASSERT_TRUE(answer.success()) << answer.body;
    EXPECT_EQ(outboxColumn("sender || '|' || recipient || '|' || cc || '|' || bcc || '|' || attachment_paths"),
              "alice@a.test|r@out.test|||null");
}

TEST_F(SendingTest, UnparsableBodies) {
    // This checks three failure points in turn: a GET with no multipart Content-Type, a multipart
    // type with no boundary parameter, and a body without its closing delimiter; none of them
    // queues anything.
    EXPECT_EQ(call(apiMailSend, {"alice", "", "", "GET"}).message(),
              "Failed to parse form: request Content-Type isn't multipart/form-data");
    EXPECT_EQ(call(apiMailSend, {"alice", "[1]", "", "POST", {{"Content-Type", "multipart/form-data"}}}).message(),
              "Failed to parse form: no multipart boundary param in Content-Type");
    EXPECT_EQ(sendForm("alice", field("from", "alice@a.test")).message(),
              "Failed to parse form: multipart: missing closing boundary");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), "0");
}

TEST_F(SendingTest, QueueFailureIsReported) {
    // Dropping the table makes the queue step fail, and the reply carries SQLite's own message;
    // emails stays empty, so no sent copy is left behind.
    context_.db->exec("DROP TABLE outbox");
    EXPECT_EQ(post(apiMailSend, "alice", R"({"from":"alice@a.test"})").message(),
              "Failed to queue email: no such table: outbox");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM emails"), "0");
}

}  // namespace
}  // namespace vx::api::testing_support
