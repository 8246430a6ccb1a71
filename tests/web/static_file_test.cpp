// Range parsing table, content types, and serveFile's answers on a real file.
#include "web/content_type.h"
#include "web/http.h"
#include "web/http_date.h"
#include "web/static_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vx::web {
namespace {
using Kind = RangeRequest::Kind;

// Whole means the header is ignored and the whole file is sent. Unsatisfiable leads to 416, and
// Partial gives offset and length. For example, "bytes=-10" of 100 gives offset 90 and length 10,
// and "90-500" is cut to offset 90, length 10. An overflowing last position is clipped to the end,
// while an overflowing first position is unsatisfiable. Malformed values, other units, several
// ranges and an empty file all fall back to Whole.
TEST(RangeParse, Table) {
    struct Case {
        const char* header;
        uint64_t size;
        Kind kind;
        uint64_t offset, length;
    };
    const Case cases[] = {
        {"", 100, Kind::Whole, 0, 0},
        {"bytes=0-9", 100, Kind::Partial, 0, 10},
        {"bytes=10-", 100, Kind::Partial, 10, 90},          // open range
        {"bytes=-10", 100, Kind::Partial, 90, 10},          // suffix
        {"bytes=-500", 100, Kind::Partial, 0, 100},         // suffix longer than the file
        {"bytes=90-500", 100, Kind::Partial, 90, 10},       // last beyond the end is cut
        {"bytes=99-99", 100, Kind::Partial, 99, 1},
        {"Bytes = 5-6", 100, Kind::Partial, 5, 2},          // unit letter case, blanks
        {"bytes=0-99999999999999999999999", 100, Kind::Partial, 0, 100},
        {"bytes=100-", 100, Kind::Unsatisfiable, 0, 0},     // first at the end
        {"bytes=200-300", 100, Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", 100, Kind::Unsatisfiable, 0, 0},       // zero suffix
        {"bytes=99999999999999999999999-", 100, Kind::Unsatisfiable, 0, 0},
        {"bytes=5-1", 100, Kind::Whole, 0, 0},              // malformed: ignored
        {"bytes=a-b", 100, Kind::Whole, 0, 0},
        {"bytes=-", 100, Kind::Whole, 0, 0},
        {"bytes=5", 100, Kind::Whole, 0, 0},
        {"bytes=+5-6", 100, Kind::Whole, 0, 0},
        {"items=0-5", 100, Kind::Whole, 0, 0},              // other unit
        {"bytes=0-1,5-6", 100, Kind::Whole, 0, 0},          // more than one range
        {"bytes=0-5", 0, Kind::Whole, 0, 0},                // empty file
    };
    for (const auto& c : cases) {
        RangeRequest range = parseRange(c.header, c.size);
        EXPECT_EQ(range.kind, c.kind) << c.header;
        // Offset and length are only meaningful for Partial, so only those rows are checked.
        if (c.kind == Kind::Partial) {
            EXPECT_EQ(range.offset, c.offset) << c.header;
            EXPECT_EQ(range.length, c.length) << c.header;
        }
    }
}

TEST(ContentType, ExtensionThenSniffing) {
    // Extension lookup ignores letter case, and an unknown extension gives nullopt.
    EXPECT_EQ(contentTypeForExtension(".PDF"), "application/pdf");
    EXPECT_EQ(contentTypeForExtension(".unknown"), std::nullopt);
    // Sniffing skips leading whitespace and ignores tag case, but "<htmlx>" is not taken as HTML.
    // A NUL byte marks binary content. Empty input counts as text.
    const std::pair<std::string_view, std::string_view> sniffed[] = {
        {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
        {"  \n<html lang=\"en\">", "text/html; charset=utf-8"},
        {"<Html>", "text/html; charset=utf-8"},
        {"<htmlx>", "text/plain; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {"\x89PNG\r\n\x1A\n....", "image/png"},
        {"plain words\n", "text/plain; charset=utf-8"},
        {std::string_view("ab\x00" "cd", 5), "application/octet-stream"},
        {"", "text/plain; charset=utf-8"},
    };
    for (const auto& [bytes, type] : sniffed) EXPECT_EQ(sniffContentType(bytes), type) << bytes;
}

TEST(HttpDate, RoundTripAndOtherForms) {
    // The one instant 784111777 must parse from the preferred form, the dashed form with a
    // two-digit year, and the asctime form. Free text gives nullopt.
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
    EXPECT_EQ(parseHttpDate("yesterday"), std::nullopt);
}

class ServeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = std::filesystem::temp_directory_path() / ("vx-static-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        file = directory / "report.bin";
        std::ofstream(file, std::ios::binary) << "0123456789";
        // The modification time is set and then read back through stat, so `modified` matches to
        // the second the date serveFile sends.
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now());
        modified = formatHttpDate(lastModified());
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    std::time_t lastModified() const {
        struct stat info {};
        ::stat(file.c_str(), &info);
        return info.st_mtime;
    }

    // Serves the fixture file with the given headers; the method defaults to GET.
    HttpResponse serve(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET") {
        HttpRequest request;
        request.method = std::move(method);
        request.headers = std::move(headers);
        HttpResponse response;
        serveFile(request, response, file);
        return response;
    }

    std::filesystem::path directory, file;
    std::string modified;
};

TEST_F(ServeFileTest, WholeFileIsAStreamedSliceWithSniffedType) {
    // The body stays empty because the whole file is described as a slice from offset 0 with
    // length 10. The type comes from sniffing the digits, which gives text/plain.
    HttpResponse response = serve({});
    EXPECT_EQ(response.status, 200u);
    ASSERT_TRUE(response.file);
    EXPECT_EQ(response.file->offset, 0u);
    EXPECT_EQ(response.file->length, 10u);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.header("Last-Modified"), modified);
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(ServeFileTest, RangeAnswers) {
    // For "bytes=-3" of a 10-byte file: offset 10 - 3 = 7 and length 3, so Content-Range is "bytes
    // 7-9/10".
    HttpResponse partial = serve({{"Range", "bytes=-3"}});
    EXPECT_EQ(partial.status, 206u);
    EXPECT_EQ(partial.header("Content-Range"), "bytes 7-9/10");
    ASSERT_TRUE(partial.file);
    EXPECT_EQ(partial.file->offset, 7u);
    EXPECT_EQ(partial.file->length, 3u);

    HttpResponse unsatisfiable = serve({{"Range", "bytes=10-"}});
    EXPECT_EQ(unsatisfiable.status, 416u);
    EXPECT_EQ(unsatisfiable.header("Content-Range"), "bytes */10");
    EXPECT_FALSE(unsatisfiable.file);

    // An If-Range date older than the file makes the range be ignored, giving 200. The exact
    // modification date keeps it, giving 206. A POST ignores Range.
    EXPECT_EQ(serve({{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status, 200u);
    EXPECT_EQ(serve({{"Range", "bytes=0-1"}, {"If-Range", modified}}).status, 206u);
    EXPECT_EQ(serve({{"Range", "bytes=0-1"}}, "POST").status, 200u);
}

TEST_F(ServeFileTest, ConditionalRequests) {
    // If-Modified-Since equal to the modification time gives 304 with neither file nor body. One
    // second earlier gives 200, and an unparseable date is ignored.
    HttpResponse current = serve({{"If-Modified-Since", modified}});
    EXPECT_EQ(current.status, 304u);
    EXPECT_FALSE(current.file);
    EXPECT_TRUE(current.body.empty());
    EXPECT_EQ(serve({{"If-Modified-Since", formatHttpDate(lastModified() - 1)}}).status, 200u);
    EXPECT_EQ(serve({{"If-Modified-Since", "not a date"}}).status, 200u);
}

TEST_F(ServeFileTest, MissingFileAndDirectoryAre404) {
    HttpRequest request;
    request.method = "GET";
    // A missing path and a directory both get 404 with the same fixed body and no file.
    for (const auto& path : {directory / "gone.txt", directory}) {
        HttpResponse response;
        serveFile(request, response, path);
        EXPECT_EQ(response.status, 404u);
        EXPECT_EQ(response.body, "404 page not found\n");
        EXPECT_FALSE(response.file);
    }
}

}  // namespace
}  // namespace vx::web
