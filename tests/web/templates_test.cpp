// The template renderer: escaping, conditionals, parse errors, and that the
// embedded pages parse.
#include "templates/embedded.h"
#include "web/templates.h"

#include <gtest/gtest.h>

namespace vx::web {
namespace {

// Parses and renders in one step. A parse failure is recorded through EXPECT, and "" is returned.
std::string render(std::string_view text, const TemplateData& data) {
    std::string error;
    auto parsed = Template::parse("t.html", text, error);
    EXPECT_TRUE(parsed) << error;
    std::string out;
    if (parsed) parsed->render(data, out);
    return out;
}

TEST(Templates, ValuesAreEscaped) {
    TemplateData data{{"Error", "<script>alert('x')</script> & \"q\""}, {"User", "bob"}};
    // <, >, &, ' and " become &lt;, &gt;, &amp;, &#39; and &#34;, inside attributes as well.
    EXPECT_EQ(render("<p title=\"{{.User}}\">{{.Error}}</p>", data),
              "<p title=\"bob\">&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;</p>");
    // Blanks inside the braces are allowed, a missing key renders as empty, and braces that do not
    // form an action stay literal.
    EXPECT_EQ(render("[{{ .User }}][{{.Missing}}]", data), "[bob][]");
    EXPECT_EQ(render("no actions { } }}", data), "no actions { } }}");
}

TEST(Templates, Conditionals) {
    // A value counts as true only when present and non-empty. A nested else pairs with the
    // innermost open if.
    const std::tuple<const char*, TemplateData, const char*> cases[] = {
        {"{{if .E}}[{{.E}}]{{end}}", {{"E", "x"}}, "[x]"},
        {"{{if .E}}[{{.E}}]{{end}}", {{"E", ""}}, ""},
        {"{{if .E}}yes{{else}}no{{end}}", {}, "no"},
        {"{{if .A}}{{if .B}}ab{{else}}a{{end}}{{else}}-{{end}}", {{"A", "1"}}, "a"},
        {"{{if .A}}{{if .B}}ab{{else}}a{{end}}{{else}}-{{end}}", {{"A", "1"}, {"B", "1"}}, "ab"},
    };
    for (const auto& [text, data, expected] : cases) EXPECT_EQ(render(text, data), expected) << text;
}

TEST(Templates, ParseErrors) {
    // Messages start with "template: name:" plus a line number where one is known. A stray end or
    // else carries no line number. Only field output and if/else/end are accepted, so range,
    // pipes, a bare if and an empty action are rejected.
    const std::pair<const char*, const char*> cases[] = {
        {"a\n{{.User", "template: t.html:2: unclosed action"},
        {"{{if .A}}x", "template: t.html:1: unclosed {{if}}: missing {{end}}"},
        {"x{{end}}", "template: t.html: unexpected {{end}}"},
        {"{{else}}", "template: t.html: unexpected {{else}}"},
        {"{{if .A}}1{{else}}2{{else}}3{{end}}", "template: t.html:1: {{if}} with more than one {{else}}"},
        {"{{range .A}}{{end}}", "template: t.html:1: unsupported action \"range .A\""},
        {"{{.A | safe}}", "template: t.html:1: unsupported action \".A | safe\""},
        {"{{if}}{{end}}", "template: t.html:1: unsupported action \"if\""},
        {"{{}}", "template: t.html:1: unsupported action \"\""},
    };
    for (const auto& [text, message] : cases) {
        std::string error;
        EXPECT_FALSE(Template::parse("t.html", text, error)) << text;
        EXPECT_EQ(error, message) << text;
    }
}

TEST(Templates, EmbeddedPagesParse) {
    // Both embedded pages must be present and parse without error.
    for (const char* name : {"login.html", "mailbox.html"}) {
        auto content = templates::embeddedFile(name);
        ASSERT_TRUE(content) << name;
        std::string error;
        EXPECT_TRUE(Template::parse(name, *content, error)) << error;
    }
}

TEST(Templates, ProcessSetRendersByName) {
    // initTemplates runs before any renderTemplate call. Values stay escaped, and an unknown
    // template name fails.
    initTemplates();
    std::string out, error;
    ASSERT_TRUE(renderTemplate("login.html", {{"Title", "Login"}, {"Error", "<b>"}}, out, error)) << error;
    EXPECT_NE(out.find("&lt;b&gt;"), std::string::npos);
    EXPECT_FALSE(renderTemplate("absent.html", {}, out, error));
}

}  // namespace
}  // namespace vx::web
