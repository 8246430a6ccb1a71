/*
 * Checks the log line format, the shape of the local timestamp, and that lines written through
 * logf from several threads come out whole. formatLogLine joins a timestamp, a space and the
 * message, adding a newline only when the message lacks one. The concurrency test redirects the
 * log to a temporary file with setLogStream and then checks each line read back.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vx {
namespace {

TEST(LogFormat, AddsOneLineBreakUnlessPresent) {
    struct Case {
        const char* message;
        const char* expected;
    } cases[] = {
        {"[DB] Database initialized at /x.db", "2026/01/02 03:04:05 [DB] Database initialized at /x.db\n"},
        {"[CONFIG] Warning: ends with its own.\n", "2026/01/02 03:04:05 [CONFIG] Warning: ends with its own.\n"},
        {"", "2026/01/02 03:04:05 \n"},
    };
    // A fixed timestamp makes the output exact; an empty message still gets the space and the
    // newline.
    for (const auto& c : cases) EXPECT_EQ(formatLogLine("2026/01/02 03:04:05", c.message), c.expected);
}

TEST(LogFormat, TimestampIsLocalDateAndTime) {
    EXPECT_TRUE(std::regex_match(localTimestamp(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")));
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    setLogStream(capture);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            // Four writers times 200 lines give the 800 lines counted below.
            for (int i = 0; i < 200; ++i) logf("[SMTP] writer {} line {} {}", t, i, std::string(100, 'x'));
        });
    for (auto& w : writers) w.join();
    setLogStream(nullptr);

    std::rewind(capture);
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[SMTP\] writer \d line \d+ x{100})");
    // Each line is under 150 bytes, so every fgets reads exactly one whole line. A mixed or split
    // line would fail the newline check or the regex.
    char buffer[512];
    int count = 0;
    while (std::fgets(buffer, sizeof buffer, capture)) {
        std::string text(buffer);
        ASSERT_EQ(text.back(), '\n');
        text.pop_back();
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        ++count;
    }
    std::fclose(capture);
    EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace vx
