#include "outbound/address.h"

#include <gtest/gtest.h>

using namespace vx::outbound;

TEST(ParseRecipients, Table) {
    struct Case {
        std::string list;
        std::vector<std::string> recipients;
    } cases[] = {
        {"", {}},
        {"a@x.test", {"a@x.test"}},
        {" a@x.test ,b@y.test", {"a@x.test", "b@y.test"}},
        {"a@x.test, b@y.test,", {"a@x.test", "b@y.test", ""}},
        {"a@x.test,a@x.test", {"a@x.test", "a@x.test"}},
        {" , ", {"", ""}},
        {"Bob <b@y.test>", {"Bob <b@y.test>"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRecipients(c.list), c.recipients) << c.list;
}

TEST(FromDomainFromAddress, Table) {
    std::pair<std::string, std::string> cases[] = {
        {"alice@Example.ORG", "Example.ORG"}, {"alice@", ""},          {"a@@b.test", "localhost"},
        {"nobody", "localhost"},              {"", "localhost"},       {"a@b@c", "localhost"},
        {"Name <a@b.test>", "b.test>"},
    };
    for (const auto& [address, domain] : cases) EXPECT_EQ(fromDomainFromAddress(address), domain) << address;
}

TEST(ParseMailboxAddress, Table) {
    std::pair<std::string, std::string> cases[] = {
        {"alice@example.org", "alice@example.org"},
        {"Alice A <alice@example.org>", "alice@example.org"},
        {"\"A, B\" <a.b@example.org>", "a.b@example.org"},
        {"  <alice@example.org>  ", "alice@example.org"},
        {"\"odd local\"@example.org", "\"odd local\"@example.org"},
        {"a@@b", ""},
        {"nobody", ""},
        {"a..b@example.org", ""},
        {"Alice <alice@example.org", ""},
        {"a@example.org, b@example.org", ""},
    };
    for (const auto& [text, address] : cases) EXPECT_EQ(parseMailboxAddress(text), address) << text;
}

TEST(SingleLineHeaderValue, RunsOfCrLfBecomeOneBlank) {
    EXPECT_EQ(singleLineHeaderValue("plain"), "plain");
    EXPECT_EQ(singleLineHeaderValue("Hi\r\nBcc: x@evil.test"), "Hi Bcc: x@evil.test");
    EXPECT_EQ(singleLineHeaderValue("a\n\n\rb\rc\n"), "a b c ");
}
