// The multipart/form-data parser: boundaries, part headers, binary content
// and broken bodies, as a table.
#include "api/multipart.h"

#include <gtest/gtest.h>

namespace vx::api {
namespace {
using namespace std::string_literals;

// An empty filename also means the parsed part must report hasFilename as false.
struct ExpectedPart {
    std::string name, filename, contentType, content;
};

struct MultipartCase {
    const char* name;
    std::string contentType;
    std::string body;
    std::string error;  // expected error, "" for success
    std::vector<ExpectedPart> parts = {};
};

// Content-Type shared by most cases, with boundary XyZ.
const std::string kType = "multipart/form-data; boundary=XyZ";

// Prints the case name instead of the struct's bytes in gtest output.
void PrintTo(const MultipartCase& c, std::ostream* out) { *out << c.name; }

class MultipartTest : public testing::TestWithParam<MultipartCase> {};

TEST_P(MultipartTest, Parses) {
    const MultipartCase& c = GetParam();
    MultipartForm form = parseMultipartForm(c.contentType, c.body);
    ASSERT_EQ(form.error, c.error);
    // Error cases expect no parts at all.
    ASSERT_EQ(form.parts.size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
        EXPECT_EQ(form.parts[i].name, c.parts[i].name) << i;
        EXPECT_EQ(form.parts[i].filename, c.parts[i].filename) << i;
        EXPECT_EQ(form.parts[i].hasFilename, !c.parts[i].filename.empty()) << i;
        EXPECT_EQ(form.parts[i].contentType, c.parts[i].contentType) << i;
        EXPECT_EQ(std::string(form.parts[i].content), c.parts[i].content) << i;
    }
}

// The s suffix keeps the leading NUL. "--XyZx" looks like a delimiter but is followed by x, so it
// must stay part of the content.
const std::string kBinary = "\0\r\n--XyZx\xff\r\n"s;

// Covered: case-insensitive type and parameter names, a quoted boundary with space and colon,
// ignored preamble and epilogue, a filename kept with its path and unescaped quotes, spaces after
// a delimiter, bare LF line ends, and "--XyZx" not taken as a closing delimiter.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MultipartTest,
    testing::Values(
        MultipartCase{"TwoFields", kType,
                      "--XyZ\r\nContent-Disposition: form-data; name=\"from\"\r\n\r\na@b.c\r\n"
                      "--XyZ\r\nContent-Disposition: form-data; name=to\r\n\r\nx@y.z\r\n--XyZ--\r\n",
                      "", {{"from", "", "", "a@b.c"}, {"to", "", "", "x@y.z"}}},
        MultipartCase{"QuotedBoundaryAndCase", "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"",
                      "preamble\r\n--a b:c\r\ncontent-disposition: form-data; name=\"s\"\r\n\r\nhi\r\n--a b:c--",
                      "", {{"s", "", "", "hi"}}},
        MultipartCase{"FileWithBinaryContent", kType,
                      "--XyZ\r\nContent-Disposition: form-data; name=\"attachments\"; filename=\"../x \\\"q\\\".bin\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n" + kBinary + "\r\n--XyZ--\r\nepilogue",
                      "", {{"attachments", "../x \"q\".bin", "application/octet-stream", kBinary}}},
        MultipartCase{"EmptyContentAndPadding", kType,
                      "--XyZ  \r\nContent-Disposition: form-data; name=\"cc\"\r\n\r\n\r\n--XyZ--", "",
                      {{"cc", "", "", ""}}},
        MultipartCase{"BareLineFeeds", kType, "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\n1\n--XyZ--\n", "",
                      {{"a", "", "", "1"}}},
        MultipartCase{"NoParts", kType, "--XyZ--\r\n", ""},
        MultipartCase{"NotMultipart", "application/json", "{}", "request Content-Type isn't multipart/form-data"},
        MultipartCase{"NoContentType", "", "", "request Content-Type isn't multipart/form-data"},
        MultipartCase{"NoBoundary", "multipart/form-data", "--XyZ--", "no multipart boundary param in Content-Type"},
        MultipartCase{"NoOpeningBoundary", kType, "hello", "multipart: no opening boundary"},
        MultipartCase{"MissingClosingBoundary", kType,
                      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZx\r\n",
                      "multipart: missing closing boundary"},
        MultipartCase{"HeadersCutOff", kType, "--XyZ\r\nContent-Disposition: form-data",
                      "multipart: unexpected end of part headers"},
        MultipartCase{"HeaderWithoutColon", kType, "--XyZ\r\nnonsense\r\n\r\n1\r\n--XyZ--",
                      "multipart: malformed part header"},
        MultipartCase{"UnterminatedQuote", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n--XyZ--",
                      "multipart: malformed Content-Disposition"}),
    [](const auto& info) { return std::string(info.param.name); });

// The token and parameter names are lower-cased, a quoted value may hold ';', and a parameter with
// no '=' makes parsing fail.
TEST(HeaderParams, LowerCasesTokenAndNames) {
    std::string token;
    std::map<std::string, std::string> params;
    ASSERT_TRUE(parseHeaderParams("Form-Data; NAME=\"a;b\"; filename=c.txt", token, params));
    EXPECT_EQ(token, "form-data");
    EXPECT_EQ(params["name"], "a;b");
    EXPECT_EQ(params["filename"], "c.txt");
    EXPECT_FALSE(parseHeaderParams("form-data; name", token, params));
}

}  // namespace
}  // namespace vx::api
