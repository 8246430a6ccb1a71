// Subject and body of received messages: a table of messages and the
// parsed subject/body each must give; media types; quoted-printable.
#include "smtp/message.h"
#include "smtp/multipart.h"

#include <gtest/gtest.h>

namespace vx::smtp {
namespace {

// The name is printed with any failing expectation so the failing row can be identified.
struct Case {
    const char* name;
    std::string raw;
    std::string subject;
    std::string body;
};

// The preamble and epilogue sit outside the boundaries and must not reach the body. The html part
// is preferred, and its final line break before the boundary is dropped, giving "<p>html</p>".
const std::string kAlternative =
    "Subject: Alt\r\nContent-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
    "preamble\r\n--b1\r\nContent-Type: text/plain\r\n\r\nplain text\r\n"
    "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n--b1--\r\nepilogue\r\n";

// The expected values show several rules. Non-multipart bodies are kept raw, encodings included.
// In multipart messages the body comes from a direct text part: quoted-printable is decoded but
// base64 is left as is. Nested multiparts and non-text parts contribute nothing.
std::vector<Case> cases() {
    // A header block the parser cannot accept, such as a line without a colon, a leading blank or
    // a blank in a field name, makes the whole input the body and leaves the subject empty. A
    // message with headers only gives an empty body.
    return {
        {"no content type", "Subject:  Hello there \r\nFrom: a@b\r\n\r\nline 1\r\nline 2\r\n", "Hello there",
         "line 1\r\nline 2\r\n"},
        {"folded subject", "Subject: one\r\n two\r\n\tthree\r\n\r\nx", "one two three", "x"},
        {"first subject wins, any case", "subject: a\r\nSUBJECT: b\r\n\r\n", "a", ""},
        {"text/plain base64 kept", "Subject: s\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n",
         "s", "aGk=\r\n"},
        {"top-level quoted-printable kept", "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=3Db\r\n",
         "", "a=3Db\r\n"},
        {"alternative prefers html", kAlternative, "Alt", "<p>html</p>"},
        {"html empty falls back to plain",
         "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
         "--b\r\nContent-Type: text/html\r\n\r\n\r\n--b--\r\n",
         "", "plain"},
        {"nested multipart contributes nothing",
         "Content-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\n"
         "Content-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\nContent-Type: text/plain\r\n\r\n"
         "deep\r\n--inner--\r\n\r\n--outer\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n--outer--\r\n",
         "", ""},
        {"quoted-printable part decoded",
         "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: Quoted-Printable\r\n\r\ncaf=C3=A9 au lait=\r\n, sans sucre =3D ok\r\n--q--\r\n",
         "", "caf\xC3\xA9 au lait, sans sucre = ok"},
        {"base64 html part kept",
         "Content-Type: multipart/alternative; boundary=z\r\n\r\n--z\r\nContent-Type: text/html\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nPGI+aGk8L2I+\r\n--z--\r\n",
         "", "PGI+aGk8L2I+"},
        {"missing closing boundary keeps parts read",
         "Content-Type: multipart/alternative; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
         "--m\r\nContent-Type: text/html\r\n\r\n<i>cut</i>\r\n",
         "", "<i>cut</i>"},
        {"bad part header skipped",
         "Content-Type: multipart/mixed; boundary=k\r\n\r\n--k\r\nbroken header line\r\n\r\nlost\r\n"
         "--k\r\nContent-Type: text/plain\r\n\r\nkept\r\n--k--\r\n",
         "", "kept"},
        {"LF-only multipart",
         "Content-Type: multipart/alternative; boundary=n\n\n--n\nContent-Type: text/plain\n\nunix\n--n--\n", "",
         "unix"},
        {"empty boundary gives no part", "Content-Type: multipart/mixed\r\n\r\n--\r\nContent-Type: text/plain\r\n\r\nx\r\n",
         "", ""},
        {"bad content type parameter keeps body",
         "Content-Type: multipart/mixed; boundary\r\n\r\nraw body\r\n", "", "raw body\r\n"},
        {"header line without colon", "Subject: hi\r\nthis is body text\r\nmore\r\n", "",
         "Subject: hi\r\nthis is body text\r\nmore\r\n"},
        {"first line begins with a blank", " Subject: hi\r\n\r\nbody\r\n", "", " Subject: hi\r\n\r\nbody\r\n"},
        {"field name with a blank", "Subject : hi\r\n\r\nbody", "", "Subject : hi\r\n\r\nbody"},
        {"header only, no empty line", "Subject: only headers\r\nFrom: a@b\r\n", "only headers", ""},
        {"empty message", "", "", ""},
    };
}

TEST(ParseReceivedMessage, Table) {
    for (auto& c : cases()) {
        auto message = parseReceivedMessage(c.raw);
        EXPECT_EQ(message.subject, c.subject) << c.name;
        EXPECT_EQ(message.body, c.body) << c.name;
    }
}

// Type names and parameter names are lower-cased and quoted values are unquoted, and a trailing
// semicolon is tolerated. Continuations such as boundary*0 and boundary*1 are joined, and extended
// values are percent-decoded. Refused inputs are a missing subtype after the slash, extra tokens,
// a parameter without a value, a duplicate parameter and an unterminated quote.
TEST(MediaType, Table) {
    struct MediaCase {
        const char* value;
        const char* type;  // nullptr: parse error
        const char* boundary;
    } media[] = {
        {"Multipart/Mixed; Boundary=\"a b\"", "multipart/mixed", "a b"},
        {"multipart/mixed; boundary=x;", "multipart/mixed", "x"},
        {"multipart/mixed; boundary*0=ab; boundary*1=cd", "multipart/mixed", "abcd"},
        {"multipart/mixed; boundary*=utf-8''a%20b", "multipart/mixed", "a b"},
        {"text", "text", ""},
        {"", nullptr, ""},
        {"text/", nullptr, ""},
        {"text/plain extra", nullptr, ""},
        {"text/plain; charset", nullptr, ""},
        {"text/plain; a=1; a=2", nullptr, ""},
        {"text/plain; name=\"unterminated", nullptr, ""},
    };
    for (auto& c : media) {
        auto parsed = parseMediaType(c.value);
        ASSERT_EQ(parsed.has_value(), c.type != nullptr) << c.value;
        if (!parsed) continue;
        EXPECT_EQ(parsed->type, c.type) << c.value;
        // A missing boundary parameter compares as an empty string, which is why the "text" row
        // expects "".
        auto it = parsed->parameters.find("boundary");
        EXPECT_EQ(it == parsed->parameters.end() ? "" : it->second, c.boundary) << c.value;
    }
}

// Hex digits are accepted in either case, and soft breaks with CRLF or bare LF vanish. Blanks at
// the end of a line are dropped. An "=" not followed by hex stays literal, as does a trailing "="
// at the end. A control byte such as \x01 stops decoding, keeping what came before it. Eight-bit
// bytes pass through unchanged.
TEST(QuotedPrintable, Table) {
    struct QpCase {
        const char* encoded;
        const char* decoded;
    } qp[] = {
        {"a=3Db", "a=b"},
        {"soft=\r\nbreak", "softbreak"},
        {"soft=\nbreak", "softbreak"},
        {"trailing   \r\nspace", "trailing\r\nspace"},
        {"lower =c3=a9", "lower \xc3\xa9"},
        {"literal = sign", "literal = sign"},
        {"stops \x01 here", "stops "},
        {"eight bit \xe9 passes", "eight bit \xe9 passes"},
        {"end=", "end"},
    };
    for (auto& c : qp) EXPECT_EQ(decodeQuotedPrintable(c.encoded), c.decoded) << c.encoded;
}

}  // namespace
}  // namespace vx::smtp
