// The session cookie codec, the cookie attributes and the key file.
#include "web/session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace vx::web {
namespace {
// A 32-byte key and a fixed Unix save time shared by every cookie test.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kSaved = 1'700'000'000;

// Encoding failure is recorded through EXPECT, and "" is returned so the calling test can go on.
std::string cookieFor(const WebSession& session, std::int64_t savedAt = kSaved) {
    auto value = encodeSessionCookie(session, savedAt, kKey);
    EXPECT_TRUE(value);
    return value.value_or("");
}

TEST(SessionCookie, RoundTrip) {
    // Decoded 10 seconds after saving, well inside the age limit. A signed-out session with an
    // empty user also round-trips.
    auto session = decodeSessionCookie(cookieFor({true, "alice"}), kSaved + 10, kKey);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->authenticated);
    EXPECT_EQ(session->user, "alice");
    auto signedOut = decodeSessionCookie(cookieFor({false, ""}), kSaved, kKey);
    ASSERT_TRUE(signedOut);
    EXPECT_FALSE(signedOut->authenticated);
}

TEST(SessionCookie, AgeBound) {
    std::string value = cookieFor({true, "alice"});
    // The age bound is inclusive: a cookie exactly kSessionMaxAgeSeconds old is accepted, and one
    // second older is refused.
    EXPECT_TRUE(decodeSessionCookie(value, kSaved + kSessionMaxAgeSeconds, kKey));
    EXPECT_FALSE(decodeSessionCookie(value, kSaved + kSessionMaxAgeSeconds + 1, kKey));
}

TEST(SessionCookie, TamperedOrForeignValuesAreRefused) {
    std::string value = cookieFor({true, "alice"});
    // A cookie is payload, '.', MAC. The cases flip a payload character and the last MAC
    // character, put another session's MAC on this payload, drop the MAC, append a character, and
    // try empty, dot-only and non-base64 values.
    size_t dot = value.find('.');
    std::string flippedPayload = value;
    // Swapping between 'A' and 'B' changes the character whatever it was before.
    flippedPayload[dot / 2] = flippedPayload[dot / 2] == 'A' ? 'B' : 'A';
    std::string flippedMac = value;
    flippedMac.back() = flippedMac.back() == 'A' ? 'B' : 'A';
    std::string other = cookieFor({true, "root"});
    std::string swapped = value.substr(0, dot) + other.substr(other.find('.'));
    const std::string refused[] = {
        flippedPayload, flippedMac, swapped, value.substr(0, dot), value + "x", "", ".", "!!.!!",
    };
    for (const auto& bad : refused) EXPECT_FALSE(decodeSessionCookie(bad, kSaved, kKey)) << bad;
    // A genuine value checked under a different key of the same length is refused.
    EXPECT_FALSE(decodeSessionCookie(value, kSaved, "another key, same length 32 byte"));
}

TEST(SessionCookie, LengthBound) {
    // The encoder refuses a 4000-character user but accepts 2000. The decoder refuses a valid
    // cookie padded to kMaxCookieValueChars + 1 characters.
    EXPECT_FALSE(encodeSessionCookie({true, std::string(4000, 'u')}, kSaved, kKey));
    EXPECT_TRUE(encodeSessionCookie({true, std::string(2000, 'u')}, kSaved, kKey));
    std::string longValue = cookieFor({true, "alice"});
    longValue += std::string(kMaxCookieValueChars + 1 - longValue.size(), 'A');
    EXPECT_FALSE(decodeSessionCookie(longValue, kSaved, kKey));
}

TEST(SessionCookie, SetCookieAttributes) {
    // The save time is chosen so that adding the maximum age gives 784111777, whose HTTP date is
    // known. Max-Age 2592000 is 30 days.
    EXPECT_EQ(sessionSetCookie("VALUE", 784111777 - kSessionMaxAgeSeconds),
              "velarix-mail-session=VALUE; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=2592000; "
              "HttpOnly; Secure; SameSite=Lax");
}

TEST(SessionCookie, CookieHeaderParsing) {
    HttpRequest request;
    // The first Cookie header wins over the later lowercase one, and the quotes around a value are
    // stripped. Names must match whole, so a prefix of the cookie name gives nullopt.
    request.headers = {{"Cookie", "a=1; velarix-mail-session=\"abc\"; b=2"},
                       {"cookie", "velarix-mail-session=second"}};
    EXPECT_EQ(requestCookie(request, "velarix-mail-session"), "abc");
    EXPECT_EQ(requestCookie(request, "b"), "2");
    EXPECT_EQ(requestCookie(request, "velarix"), std::nullopt);
}

class SessionKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the directory name keeps concurrent test processes apart.
        directory = std::filesystem::temp_directory_path() / ("vx-key-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }
    std::filesystem::path directory;
};

TEST_F(SessionKeyTest, CreatedOnceWithMode0600) {
    auto path = directory / "velarix-mail.key";
    std::string error;
    // The key is created with kSessionKeyBytes bytes and mode exactly 0600; the mask drops the
    // file-type bits from st_mode. A second call returns the same key instead of making a new one.
    auto first = loadOrCreateSessionKey(path, error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->size(), kSessionKeyBytes);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(loadOrCreateSessionKey(path, error), first);
}

TEST_F(SessionKeyTest, ShortKeyOrMissingDirectoryIsAnError) {
    auto path = directory / "short.key";
    // An existing key file that is too short is reported with "shorter than", not replaced. A
    // missing parent directory is an error.
    std::ofstream(path) << "tooshort";
    std::string error;
    EXPECT_FALSE(loadOrCreateSessionKey(path, error));
    EXPECT_NE(error.find("shorter than"), std::string::npos);
    EXPECT_FALSE(loadOrCreateSessionKey(directory / "absent" / "velarix-mail.key", error));
}

}  // namespace
}  // namespace vx::web
