// The direct JSON writer against the nlohmann path it replaces: the same
// bytes for tricky strings and for whole documents.
#include "core/json_util.h"
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace vx {
namespace {
using Json = nlohmann::ordered_json;

// The reference path wraps the text in an ordered_json string and dumps it with dumpJsonHtmlSafe.
std::string viaNlohmann(const std::string& text) { return dumpJsonHtmlSafe(Json(text)); }

// Escapes directly into the output; the tests expect the very same bytes as the reference,
// surrounding quotes included.
std::string viaWriter(const std::string& text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

TEST(JsonWriter, StringsMatchNlohmann) {
    // The cases cover empty text, a NUL (length 10 via the constructor), control bytes, quote and
    // backslash, HTML-sensitive characters, line and paragraph separators, valid multibyte text,
    // stray continuation bytes, overlong forms, invalid lead bytes, surrogates, code points above
    // the limit, and sequences cut off at the end or by another byte.
    const std::string cases[] = {
        "",
        "plain ascii",
        std::string("nul\0inside", 10),
        "\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x7f",
        "quote \" backslash \\ slash /",
        "<script>&amp;</script>",
        "line\xE2\x80\xA8sep\xE2\x80\xA9para \xE2\x80\xAA",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
        "\x80 stray \xBF continuation",
        "\xC0\xAF overlong \xE0\x80\xAF \xF0\x80\x80\xAF",
        "\xC1\xBF \xF5\x80\x80\x80 \xFF\xFE",
        "surrogate \xED\xA0\x80 \xED\x9F\xBF",
        "above \xF4\x90\x80\x80",
        "cut \xE2\x82",
        "cut at end \xF0\x9F\x98",
        "\xC3",
        "lead then ascii \xC3<",
        "lead then lead \xE2\xE2\x82\xAC",
        "\xF0\x9F\x98\x80\xF0\x9F",
    };
    for (const auto& text : cases) EXPECT_EQ(viaWriter(text), viaNlohmann(text)) << text;
}

// Random byte strings: plain letters mixed with bytes that start, continue
// or break sequences; fixed seed, so every run checks the same strings.
TEST(JsonWriter, RandomBytesMatchNlohmann) {
    const unsigned char alphabet[] = {'a', '"', '\\', '<', '&', 0x00, 0x1F, 0x7F, 0x80, 0x8F, 0x90,
                                      0x9F, 0xA0, 0xA8, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE2, 0xED,
                                      0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    std::mt19937 random(2028);
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1), length(0, 40);
    std::bernoulli_distribution plainLetter(0.7);  // long clean runs as in mail text
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        // k counts down from the drawn length, and plain letters are 'a' + k % 26, so a letter
        // depends on its position: k = 27 gives 'b'.
        for (size_t k = length(random); k > 0; --k)
            text += plainLetter(random) ? static_cast<char>('a' + k % 26) : static_cast<char>(alphabet[pick(random)]);
        // ASSERT stops at the first mismatch instead of reporting thousands, and PrintToString
        // shows the offending bytes escaped.
        ASSERT_EQ(viaWriter(text), viaNlohmann(text)) << ::testing::PrintToString(text);
    }
}

TEST(JsonWriter, DocumentMatchesNlohmann) {
    // The minimum int64 checks that the most negative value is written like nlohmann writes it.
    const int64_t kIds[] = {1, std::numeric_limits<int64_t>::min()};
    std::string out;
    JsonWriter writer(out);
    writer.beginArray();
    for (int64_t id : kIds) {
        writer.beginObject();
        writer.key("id");
        writer.integer(id);
        writer.key("<k>");
        writer.string("v\xE2\x80\xA8");
        writer.key("empty");
        writer.beginArray();
        writer.endArray();
        writer.key("none");
        writer.null();
        writer.key("inner");
        // raw inserts ready-made JSON as it is; it matches because the expected nested object
        // dumps compactly to the same text.
        writer.raw("{\"a\":[1,2]}");
        writer.endObject();
        // Everything written after the mark is dropped by rewind, and the output must still equal
        // the reference, so the next element must be separated as if the dropped object had never
        // been written.
        auto unwritable = writer.mark();
        writer.beginObject();
        writer.key("dropped");
        writer.endObject();
        writer.rewind(unwritable);
    }
    writer.endArray();

    // ordered_json keeps keys in insertion order, which matches the order the writer emitted them.
    Json expected = Json::array();
    for (int64_t id : kIds)
        expected.push_back(Json{{"id", id}, {"<k>", "v\xE2\x80\xA8"}, {"empty", Json::array()},
                                {"none", nullptr}, {"inner", {{"a", {1, 2}}}}});
    EXPECT_EQ(out, dumpJsonHtmlSafe(expected));
}

}  // namespace
}  // namespace vx
