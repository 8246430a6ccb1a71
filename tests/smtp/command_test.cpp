// Command-line, path, parameter and base64 parsing; reply formatting; the
// DATA dot-unstuffer. Tables of good and bad inputs.
#include "smtp/command.h"
#include "smtp/dot_reader.h"
#include "smtp/reply.h"

#include <gtest/gtest.h>

namespace vx::smtp {
namespace {

// Verbs come back upper-cased and trailing blanks are trimmed from the argument, while an empty
// line still parses with an empty verb. The refused rows show that a known verb with extra
// letters, such as "HELOx" or "EHLOxx", is rejected rather than split. The "starttls now" row
// shows that no argument is kept for STARTTLS.
TEST(CommandLine, Table) {
    struct Case {
        const char* line;
        bool ok;
        const char* verb;
        const char* argument;
    } cases[] = {
        {"QUIT", true, "QUIT", ""},
        {"quit", true, "QUIT", ""},
        {"mail FROM:<a@b>  ", true, "MAIL", "FROM:<a@b>"},
        {"starttls now", true, "STARTTLS", ""},
        {"", true, "", ""},
        {"HI", false, "", ""},
        {"HELLO", false, "", ""},
        {"HELOx", false, "", ""},
        {"EHLOxx", false, "", ""},
    };
    for (auto& c : cases) {
        auto parsed = parseCommandLine(c.line);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->verb, c.verb) << c.line;
        EXPECT_EQ(parsed->argument, c.argument) << c.line;
    }
}

// Only parseReversePath accepts the empty path "<>"; plain parsePath refuses it. Source routes
// before the colon are dropped, and quoted local parts come back without their quotes. The angle
// brackets are optional, and rest keeps whatever follows the path, leading blank included.
TEST(Path, Table) {
    struct Case {
        const char* text;
        bool reverse;
        const char* address;  // nullptr: refused
        const char* rest;
    } cases[] = {
        {"<a@b.c>", false, "a@b.c", ""},
        {"a@b.c SIZE=10", false, "a@b.c", " SIZE=10"},
        {"<a@b.c> SIZE=10", false, "a@b.c", " SIZE=10"},
        {"<@relay.x,@r2.y:a@b.c>", false, "a@b.c", ""},
        {"<\"john smith\"@b.c>", false, "john smith@b.c", ""},
        {"<\"a@b\"@c.d>", false, "a@b@c.d", ""},
        {"<>", true, "", ""},
        {"<> BODY=7BIT", true, "", " BODY=7BIT"},
        {"<>", false, nullptr, ""},
        {"<postmaster>", false, nullptr, ""},
        {"<a@b.c", false, nullptr, ""},
        {"<@b.c>", false, nullptr, ""},
        {"<a b@c.d>", false, nullptr, ""},
        {"<a@>", false, nullptr, ""},
    };
    for (auto& c : cases) {
        auto parsed = c.reverse ? parseReversePath(c.text) : parsePath(c.text);
        ASSERT_EQ(parsed.has_value(), c.address != nullptr) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->address, c.address) << c.text;
        EXPECT_EQ(parsed->rest, c.rest) << c.text;
    }
}

// Values keep their case and runs of blanks between pairs are skipped, while a key with no "="
// gets an empty value; a second "=" inside one pair makes the whole list fail.
TEST(Parameters, KeysUpperCasedAndDoubleEqualsRefused) {
    auto parsed = parseParameters(" size=10  body=8BITMIME smtputf8");
    ASSERT_TRUE(parsed);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"SIZE", "10"}, {"BODY", "8BITMIME"}, {"SMTPUTF8", ""}};
    EXPECT_EQ(*parsed, expected);
    EXPECT_FALSE(parseParameters("A=b=c"));
}

// The refused inputs cover, in order: a length that is not a multiple of four, padding in the
// middle, three padding characters, a character outside the alphabet, and data after padding. An
// empty input decodes to an empty string.
TEST(Base64, GoodAndBad) {
    EXPECT_EQ(decodeBase64("AGJvYgBwdw=="), std::string("\0bob\0pw", 7));
    EXPECT_EQ(decodeBase64("YWJj"), "abc");
    EXPECT_EQ(decodeBase64("YWI="), "ab");
    EXPECT_EQ(decodeBase64(""), "");
    for (const char* bad : {"YWJ", "YW=j", "Y===", "YW*j", "YQ==YWJj"}) EXPECT_FALSE(decodeBase64(bad)) << bad;
    EXPECT_EQ(encodeBase64("ab"), "YWI=");
}

// unset() derives the enhanced code from the reply class, so 250 gives 2.0.0 and 550 gives 5.0.0,
// while none() prints no code at all. In a multi-line reply only the last line carries the code.
// An empty single line still keeps the blank after the number.
TEST(FormatReply, EnhancedCodesAndMultiline) {
    EXPECT_EQ(formatReply({250, EnhancedCode::unset(), {"ok"}}), "250 2.0.0 ok\r\n");
    EXPECT_EQ(formatReply({421, {4, 4, 2}, {"Idle timeout, bye bye"}}), "421 4.4.2 Idle timeout, bye bye\r\n");
    EXPECT_EQ(formatReply({334, EnhancedCode::none(), {""}}), "334 \r\n");
    EXPECT_EQ(formatReply({250, EnhancedCode::none(), {"a", "b", "c"}}), "250-a\r\n250-b\r\n250 c\r\n");
    EXPECT_EQ(formatReply({550, EnhancedCode::unset(), {"x", "y"}}), "550-x\r\n550 5.0.0 y\r\n");
}

// A leading dot loses exactly one dot, so "..b" becomes ".b". Each line keeps its own ending, CRLF
// or bare LF. feedLine returns true only for the lone-dot terminator, which is not stored.
TEST(DotReader, UnstuffsAndKeepsLineEnds) {
    DotReader reader(1000);
    for (const char* line : {"a\r\n", "..b\r\n", ".c\n", "d\n"}) EXPECT_FALSE(reader.feedLine(line));
    EXPECT_TRUE(reader.feedLine(".\r\n"));
    EXPECT_FALSE(reader.tooLarge());
    EXPECT_EQ(reader.take(), "a\r\n.b\r\nc\nd\n");
}

// The three lines total 11 bytes against a limit of 5, yet the reader goes on consuming lines
// until the terminator. It then reports tooLarge, and take() yields nothing.
TEST(DotReader, OverLimitIsDiscardedButReadToTheEnd) {
    DotReader reader(5);
    EXPECT_FALSE(reader.feedLine("abc\r\n"));
    EXPECT_FALSE(reader.feedLine("d\r\n"));
    EXPECT_FALSE(reader.feedLine("e\r\n"));
    EXPECT_TRUE(reader.feedLine(".\n"));
    EXPECT_TRUE(reader.tooLarge());
    EXPECT_EQ(reader.take(), "");
}

}  // namespace
}  // namespace vx::smtp
