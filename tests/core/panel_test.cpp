/*
 * Tests the panel helpers: the plain file-name check, the constant-time string comparison, the
 * password check against a user's JSON record, one-time SSO token redemption from a shared token
 * file, and reading domains from the panel's domain database. Every case builds a fresh TempRoot,
 * so files written by one case never reach another. The token tests also check how the token file
 * is rewritten after a redemption and that two racing redemptions of one token have only one
 * winner.
 */
#include "core/panel.h"

#include "core/db.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vx {
namespace {

TEST(PlainFileName, Table) {
    struct Case {
        const char* name;
        bool plain;
    } cases[] = {
        {"alice", true},  {"root", true},    {"a.b", true},   {".hidden", true},
        {"", false},      {"a/b", false},    {"..", false},   {"../root", false},
        {"x..y", false},  {"/etc", false},
    };
    // A plain name must be non-empty, contain no slash and no ".." anywhere, so "x..y" fails while
    // ".hidden" passes.
    for (const auto& c : cases) EXPECT_EQ(isPlainFileName(c.name), c.plain) << c.name;
}

TEST(ConstantTimeEquals, ComparesEveryByte) {
    EXPECT_TRUE(constantTimeEquals("secret", "secret"));
    EXPECT_FALSE(constantTimeEquals("secret", "secreT"));
    // A length difference, even one trailing space, is unequal; NUL bytes are compared like any
    // other byte.
    EXPECT_FALSE(constantTimeEquals("secret", "secret "));
    EXPECT_FALSE(constantTimeEquals("", "x"));
    EXPECT_TRUE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0b", 3)));
}

// Only alice's record is ever written. Ok needs an exact match of a non-empty string password. An
// empty, missing or null password, or a null record, gives Refused. A password of another type, a
// non-object record or unparsable JSON gives BadRecord. A name with no file, including one
// differing only in case, gives UnknownUser.
TEST(PanelPassword, Table) {
    struct Case {
        const char* user;
        const char* record;  // nullptr: no file
        const char* password;
        PasswordCheck expected;
    } cases[] = {
        {"alice", R"({"password":"pw"})", "pw", PasswordCheck::Ok},
        {"alice", R"({"password":"pw"})", "PW", PasswordCheck::Refused},
        {"alice", R"({"password":"pw"})", "pw ", PasswordCheck::Refused},
        {"alice", R"({"password":""})", "", PasswordCheck::Refused},
        {"alice", R"({})", "", PasswordCheck::Refused},
        {"alice", R"({"password":null})", "", PasswordCheck::Refused},
        {"alice", R"(null)", "", PasswordCheck::Refused},
        {"alice", R"({"password":5})", "5", PasswordCheck::BadRecord},
        {"alice", R"([1])", "", PasswordCheck::BadRecord},
        {"alice", R"({broken)", "", PasswordCheck::BadRecord},
        {"bob", nullptr, "pw", PasswordCheck::UnknownUser},
        {"Alice", nullptr, "pw", PasswordCheck::UnknownUser},
        {"../velarix/users/alice", nullptr, "pw", PasswordCheck::UnknownUser},
        {"", nullptr, "", PasswordCheck::UnknownUser},
    };
    for (const auto& c : cases) {
        test::TempRoot root;
        if (c.record) root.write(root.layout().userRecord("alice"), c.record);
        EXPECT_EQ(checkPanelPassword(root.layout(), c.user, c.password), c.expected)
            << c.user << " " << (c.record ? c.record : "(none)") << " " << c.password;
    }
}

TEST(PanelPassword, NameThatClimbsOutIsNeverRead) {
    test::TempRoot root;
    // A JSON file with a known password outside the users directory.
    root.write(root.layout().configDir() / "evil.json", R"({"password":"pw"})");
    // Joined onto the users directory, this name would reach evil.json, but it is rejected before
    // anything is read, so the known password never matches.
    EXPECT_EQ(checkPanelPassword(root.layout(), "../config/evil", "pw"), PasswordCheck::UnknownUser);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

TEST(SsoToken, RedeemRemovesTokenAndWritesSortedCompactJson) {
    test::TempRoot root;
    root.write(root.layout().ssoTokens(), R"({"zz":"carol","t1":"alice","aa":"bob <x&y>"})");
    ::chmod(root.layout().ssoTokens().c_str(), 0640);

    // Redemption returns the token's user and removes that token from the file.
    auto first = redeemSsoToken(root.layout(), "t1");
    EXPECT_EQ(first.outcome, SsoRedemption::Outcome::Redeemed);
    EXPECT_EQ(first.user, "alice");
    EXPECT_EQ(readFile(root.layout().ssoTokens()), R"({"aa":"bob \u003cx\u0026y\u003e","zz":"carol"})");
    struct stat info {};
    ::stat(root.layout().ssoTokens().c_str(), &info);
    // The 0640 mode set above survives the rewrite.
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // A token already used, or an empty token, is unknown.
    EXPECT_EQ(redeemSsoToken(root.layout(), "t1").outcome, SsoRedemption::Outcome::UnknownToken);
    EXPECT_EQ(redeemSsoToken(root.layout(), "").outcome, SsoRedemption::Outcome::UnknownToken);
}

TEST(SsoToken, MissingOrBrokenFile) {
    test::TempRoot root;
    // With no file the outcome is NoTokenFile. Unparsable text, a non-object, or a non-string
    // value all give UnknownToken and leave the bytes unchanged.
    EXPECT_EQ(redeemSsoToken(root.layout(), "t").outcome, SsoRedemption::Outcome::NoTokenFile);
    for (const char* content : {"not json", R"(["t"])", R"({"t":5})"}) {
        root.write(root.layout().ssoTokens(), content);
        EXPECT_EQ(redeemSsoToken(root.layout(), "t").outcome, SsoRedemption::Outcome::UnknownToken) << content;
        EXPECT_EQ(readFile(root.layout().ssoTokens()), content) << "an unused token file is left alone";
    }
}

TEST(SsoToken, TwoThreadsRacingForOneTokenOnlyOneWins) {
    for (int round = 0; round < 20; ++round) {
        test::TempRoot root;
        root.write(root.layout().ssoTokens(), R"({"race":"alice","other":"bob"})");
        std::atomic<int> winners = 0;
        std::atomic<bool> go = false;
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                // Both threads spin until go is set, so their redemptions start as close together
                // as possible; 20 rounds give the race several chances.
                while (!go) {}
                if (redeemSsoToken(root.layout(), "race").outcome == SsoRedemption::Outcome::Redeemed) ++winners;
            });
        go = true;
        for (auto& thread : threads) thread.join();
        // Exactly one winner and a file holding only "other" show the read, removal and rewrite
        // act as one step.
        EXPECT_EQ(winners, 1);
        EXPECT_EQ(readFile(root.layout().ssoTokens()), R"({"other":"bob"})");
    }
}

TEST(PanelDomains, ReadsDecodableRowsAndToleratesMissingDatabase) {
    test::TempRoot root;
    // A missing database file yields an empty list, and so does an existing file with no Domains
    // table.
    EXPECT_TRUE(readPanelDomains(root.layout()).empty());
    std::filesystem::create_directories(root.layout().configDir());
    {
        db::DbStatus status;
        auto connection = db::Connection::open(root.layout().domainsDb(), status);
        ASSERT_TRUE(connection);
        EXPECT_TRUE(readPanelDomains(root.layout()).empty()) << "no table yet";
        ASSERT_TRUE(connection->exec("CREATE TABLE Domains (key TEXT, value TEXT)"));
        connection->exec("INSERT INTO Domains VALUES ('1', ?)",
                         {R"({"Domain":"example.com","Owner":"alice","IsSubdomain":false})"});
        connection->exec("INSERT INTO Domains VALUES ('2', 'not json')");
        connection->exec("INSERT INTO Domains VALUES ('3', ?)",
                         {R"({"Domain":"sub.example.com","Owner":"bob","IsSubdomain":true})"});
    }
    // The row whose value is "not json" is skipped, leaving the two decodable rows in insertion
    // order.
    auto domains = readPanelDomains(root.layout());
    ASSERT_EQ(domains.size(), 2u);
    EXPECT_EQ(domains[0].Domain, "example.com");
    EXPECT_EQ(domains[0].Owner, "alice");
    EXPECT_FALSE(domains[0].IsSubdomain);
    EXPECT_EQ(domains[1].Owner, "bob");
    EXPECT_TRUE(domains[1].IsSubdomain);
}

}  // namespace
}  // namespace vx
