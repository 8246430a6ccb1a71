// The page template renderer and the process-wide template set. Syntax, and
// nothing else: "{{.Key}}" writes the value HTML-escaped (& < > " ' so it is
// safe in text and in quoted attributes; never placed inside <script>), and
// "{{if .Key}}...{{else}}...{{end}}" (else optional) tests for a non-empty
// value. An unknown key is empty. Parse errors are values; initTemplates
// turns them into the process exit.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::web {

using TemplateData = std::map<std::string, std::string, std::less<>>;

class Template {
public:
    // Parses `text`; on failure returns nullopt and sets `error` to
    // "template: NAME:LINE: reason".
    static std::optional<Template> parse(std::string_view name, std::string_view text,
                                         std::string& error);

    void render(const TemplateData& data, std::string& out) const;

    struct Node;

private:
    std::shared_ptr<const std::vector<Node>> nodes_;
};

// HTML escaping of one value: & < > " ' and NUL (as U+FFFD).
std::string htmlEscape(std::string_view text);

// Parses every embedded *.html into the process-wide set. Ends the process on
// failure: status 1 when no template is embedded ("Failed to get templates
// sub-FS:..."), status 2 with the parse error. Call once, before serving.
void initTemplates();

// Renders the named template of the set onto `out`; false with `error` set
// when the set has no such template.
bool renderTemplate(std::string_view name, const TemplateData& data, std::string& out,
                    std::string& error);

}  // namespace vx::web
