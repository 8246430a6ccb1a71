// Cleaning of typed address parts and the local-part character rule.
#include "api/address_rules.h"

#include <gtest/gtest.h>

namespace vx::api {
namespace {

TEST(CleanAddressPart, TrimsAndLowerCases) {
    const std::pair<std::string, std::string> cases[] = {
        {"  Alice.Smith \t", "alice.smith"},
        {"\xC2\xA0" "Example.COM\n", "example.com"},      // NBSP is white space
        {"\xC3\x89QUIPE", "\xC3\xA9quipe"},               // É -> é
        {"\xCE\xA3", "\xCF\x83"},                         // Σ -> σ
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},              // invalid byte -> U+FFFD
        {"   ", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(cleanAddressPart(input), expected) << input;
}

TEST(LocalPart, AllowsOnlyTheListedCharacters) {
    for (const char* good : {"a.b-c_d09", "...", "-x-"}) EXPECT_TRUE(isValidLocalPart(good)) << good;
    for (const char* bad : {"a+b", "a@b", "a b", "\xC3\xA9", "A"}) EXPECT_FALSE(isValidLocalPart(bad)) << bad;
}

}  // namespace
}  // namespace vx::api
