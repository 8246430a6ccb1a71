// Request-body decoding: good and bad bodies as a table.
#include "api/frame.h"

#include <gtest/gtest.h>

namespace vx::api {
namespace {

// Targets that decodeRequest fills through pointers; a key that is absent leaves its field at the
// default set here.
struct Decoded {
    int64_t id = 0;
    std::string folder = "";
    std::vector<int64_t> ids;
};

// One table row: the body to decode, whether decoding must succeed and, only when it does, the
// values the three fields must end up with.
struct BodyCase {
    const char* name;
    std::string body;
    bool ok;
    int64_t id = 0;
    std::string folder = "";
    std::vector<int64_t> ids = {99};  // {99}: the list was left as it was
};

// Makes gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class DecodeRequestTest : public testing::TestWithParam<BodyCase> {};

TEST_P(DecodeRequestTest, DecodesOrRefuses) {
    const BodyCase& c = GetParam();
    Decoded d;
    // Prefilled so that a case can tell an absent "ids" (the list stays {99}) from a null one
    // (NullMember expects the list cleared to {}).
    d.ids = {99};
    bool ok = decodeRequest(c.body, {{"id", &d.id}, {"folder", &d.folder}, {"ids", &d.ids}});
    ASSERT_EQ(ok, c.ok);
    // Field values after a refusal are not part of the contract, so they are not compared.
    if (!ok) return;
    EXPECT_EQ(d.id, c.id);
    EXPECT_EQ(d.folder, c.folder);
    EXPECT_EQ(d.ids, c.ids);
}

// Refusals cover non-object tops, type mismatches, fractions and exponent forms, and integers
// outside int64: 2^63 is refused although -2^63 is accepted as INT64_MIN. Only the first JSON
// value is read, so trailing text or a second object is ignored, and a null top decodes as an
// empty request.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeRequestTest,
    testing::Values(
        BodyCase{"Empty", "", false}, BodyCase{"Blank", "  \n", false}, BodyCase{"NotJson", "id=3", false},
        BodyCase{"Truncated", R"({"id": 3)", false}, BodyCase{"ArrayTop", "[1]", false},
        BodyCase{"StringTop", R"("x")", false}, BodyCase{"TextForInt", R"({"id":"7"})", false},
        BodyCase{"Fraction", R"({"id":1.5})", false}, BodyCase{"Exponent", R"({"id":1e2})", false},
        BodyCase{"TwoToThe64", R"({"id":18446744073709551616})", false},
        BodyCase{"TwoToThe63", R"({"id":9223372036854775808})", false},
        BodyCase{"BoolForInt", R"({"id":true})", false}, BodyCase{"IntForText", R"({"folder":5})", false},
        BodyCase{"TextInList", R"({"ids":[1,"2"]})", false}, BodyCase{"ObjectForList", R"({"ids":{}})", false},
        BodyCase{"Plain", R"({"id":7,"folder":"inbox"})", true, 7, "inbox"},
        BodyCase{"MaxInt64", R"({"id":9223372036854775807})", true, INT64_MAX},
        BodyCase{"MinInt64", R"({"id":-9223372036854775808})", true, INT64_MIN},
        BodyCase{"CaseInsensitiveKeys", R"({"ID":4,"Folder":"trash","IDS":[3,2,2]})", true, 4, "trash", {3, 2, 2}},
        BodyCase{"LastMatchWins", R"({"id":1,"Id":2})", true, 2},
        BodyCase{"UnknownKeysIgnored", R"({"id":3,"other":[{}]})", true, 3},
        BodyCase{"TrailingGarbage", R"({"id":8} this is not read)", true, 8},
        BodyCase{"SecondValueIgnored", R"({"id":8}{"id":9})", true, 8},
        BodyCase{"NullTop", "null", true},
        BodyCase{"NullMember", R"({"id":null,"folder":null,"ids":null})", true, 0, "", {}},
        BodyCase{"NullListElement", R"({"ids":[5,null]})", true, 0, "", {5, 0}},
        BodyCase{"Missing", "{}", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the leading value is parsed; an incomplete one yields a discarded json value instead of
// throwing.
TEST(FirstJsonValue, ReadsOnlyTheFirstValue) {
    EXPECT_EQ(firstJsonValue(R"({"a":"b"} [1])")["a"], "b");
    EXPECT_TRUE(firstJsonValue("{").is_discarded());
}

}  // namespace
}  // namespace vx::api
