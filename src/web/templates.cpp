// Parses and renders the page templates; owns the process-wide template set,
// built once by initTemplates and read-only afterwards.
#include "web/templates.h"

#include "core/log.h"
#include "templates/embedded.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vx::web {

// Parse-tree node. Text nodes hold literal output in `text`; Value and If nodes hold the key
// without its leading dot. Only If uses `then` and `otherwise`, and `otherwise` stays empty when
// there is no {{else}}.
struct Template::Node {
    enum class Kind { Text, Value, If } kind;
    std::string text;  // literal text, or the key of Value and If
    std::vector<Node> then;
    std::vector<Node> otherwise;
};

namespace {
using Node = Template::Node;

// One "{{...}}" action, trimmed, with the line it starts on.
struct Action {
    // A view into the template text, so it is valid only while that text lives. It is trimmed and
    // excludes the braces.
    std::string_view body;
    int line;
};

// Accepts letters, digits and '_' but no leading digit. For example "User_1" passes, while "1a",
// "a.b" and "" fail. Dotted paths are therefore unsupported.
bool isKeyName(std::string_view key) {
    if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0]))) return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Recursive-descent parser over the template text. Each parseList call reads
// nodes until "{{else}}", "{{end}}" or the end, and reports which one stopped it.
class Parser {
public:
    // Keeps views of `name` and `text`, so both must outlive the parser. Nodes copy their strings,
    // so a parsed Template does not depend on the text.
    Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

    enum class Stop { End, Else, Eof };

    // For example "a{{.X}}b" yields Text "a", Value X, Text "b". The literal run up to the next
    // "{{" becomes one Text node, and when no "{{" remains the rest of the text does. {{end}} and
    // {{else}} return to the caller with `stop` set; any other action is parsed here.
    bool parseList(std::vector<Node>& nodes, Stop& stop) {
        while (position_ < text_.size()) {
            size_t open = text_.find("{{", position_);
            if (open != position_) {
                size_t end = open == std::string_view::npos ? text_.size() : open;
                nodes.push_back({Node::Kind::Text, std::string(text_.substr(position_, end - position_)), {}, {}});
                position_ = end;
                continue;
            }
            std::optional<Action> action = readAction();
            if (!action) return false;
            // The body is already trimmed, so "{{ end }}" also matches.
            if (action->body == "end") return stop = Stop::End, true;
            if (action->body == "else") return stop = Stop::Else, true;
            if (!parseAction(*action, nodes)) return false;
        }
        stop = Stop::Eof;
        return true;
    }

    // Public so Template::parse can read it. Holds the first failure only.
    std::string error;

private:
    std::optional<Action> readAction() {
        // The line number is the count of newlines before the "{{" plus one, recounted from the
        // start of the text for each action.
        int line = 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + position_, '\n'));
        // The search starts after the "{{", so "{{}}" yields an empty body, which parseAction
        // rejects as unsupported.
        size_t close = text_.find("}}", position_ + 2);
        if (close == std::string_view::npos) return fail(line, "unclosed action"), std::nullopt;
        Action action{trim(text_.substr(position_ + 2, close - position_ - 2)), line};
        position_ = close + 2;
        return action;
    }

    // Either ".Key" or "if .Key". For an if, the then-list is parsed recursively until it stops.
    // On Else the otherwise-list is parsed, and its own stop decides the outcome: a second Else is
    // an error, Eof means {{end}} is missing, and End completes the node.
    bool parseAction(const Action& action, std::vector<Node>& nodes) {
        std::string_view body = action.body;
        if (body.starts_with(".") && isKeyName(body.substr(1))) {
            nodes.push_back({Node::Kind::Value, std::string(body.substr(1)), {}, {}});
            return true;
        }
        // Only "if" followed by a space is recognised. Any other body leaves `condition` empty,
        // which fails the dot check below.
        std::string_view condition = body.starts_with("if ") ? trim(body.substr(3)) : std::string_view{};
        if (!condition.starts_with(".") || !isKeyName(condition.substr(1)))
            return fail(action.line, "unsupported action \"" + std::string(body) + "\"");
        Node node{Node::Kind::If, std::string(condition.substr(1)), {}, {}};
        Stop stop;
        if (!parseList(node.then, stop)) return false;
        if (stop == Stop::Else && !(parseList(node.otherwise, stop))) return false;
        if (stop == Stop::Else) return fail(action.line, "{{if}} with more than one {{else}}");
        if (stop == Stop::Eof) return fail(action.line, "unclosed {{if}}: missing {{end}}");
        nodes.push_back(std::move(node));
        return true;
    }

    // Always returns false so callers can return it directly. Because recursion unwinds after the
    // innermost failure, that failure's message is the one kept.
    bool fail(int line, const std::string& reason) {
        if (error.empty()) error = "template: " + std::string(name_) + ":" + std::to_string(line) + ": " + reason;
        return false;
    }

    std::string_view name_;
    std::string_view text_;
    size_t position_ = 0;
};

// A missing key and an empty value give the same empty view, so they render alike and both count
// as false in {{if}}.
std::string_view valueOf(const TemplateData& data, std::string_view key) {
    auto it = data.find(key);
    return it == data.end() ? std::string_view{} : std::string_view(it->second);
}

void renderNodes(const std::vector<Node>& nodes, const TemplateData& data, std::string& out) {
    for (const Node& node : nodes) {
        switch (node.kind) {
            case Node::Kind::Text: out += node.text; break;
            case Node::Kind::Value: out += htmlEscape(valueOf(data, node.text)); break;
            case Node::Kind::If:
                // A non-empty value selects `then`; an empty or missing one selects `otherwise`.
                renderNodes(valueOf(data, node.text).empty() ? node.otherwise : node.then, data, out);
                break;
        }
    }
}

// Created on first use. The std::less<> comparator lets renderTemplate look names up by
// string_view without building a string.
std::map<std::string, Template, std::less<>>& templateSet() {
    static std::map<std::string, Template, std::less<>> set;
    return set;
}
}  // namespace

// The top level must end at Eof. A stray {{end}} or {{else}} is reported without a line number.
// The tree sits in a shared_ptr, so copies of a Template share it.
std::optional<Template> Template::parse(std::string_view name, std::string_view text, std::string& error) {
    Parser parser(name, text);
    auto nodes = std::make_shared<std::vector<Node>>();
    Parser::Stop stop;
    bool ok = parser.parseList(*nodes, stop);
    if (ok && stop != Parser::Stop::Eof) {
        parser.error = "template: " + std::string(name) + ": unexpected {{" +
                       (stop == Parser::Stop::End ? "end" : "else") + "}}";
        ok = false;
    }
    if (!ok) {
        error = parser.error;
        return std::nullopt;
    }
    Template parsed;
    parsed.nodes_ = std::move(nodes);
    return parsed;
}

// A default-constructed Template has no tree and appends nothing.
void Template::render(const TemplateData& data, std::string& out) const {
    if (nodes_) renderNodes(*nodes_, data, out);
}

// Works byte by byte. UTF-8 lead and continuation bytes match no case and pass through unchanged.
// Output grows past the reserved size only when a character is replaced.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '\0': out += "\xEF\xBF\xBD"; break;
            default: out += c;
        }
    }
    return out;
}

// Exits 1 when the embedded list is empty or its first entry has no name. Files not ending in
// ".html" are skipped. The first parse error is logged and exits 2. A repeated name replaces the
// earlier template.
void initTemplates() {
    auto files = templates::embeddedFiles();
    if (files.empty() || files.front().name.empty()) {
        logLine("Failed to get templates sub-FS:open templates: file does not exist");
        std::exit(1);
    }
    for (const auto& file : files) {
        if (!file.name.ends_with(".html")) continue;
        std::string error;
        auto parsed = Template::parse(file.name, file.content, error);
        if (!parsed) {
            logLine(error);
            std::exit(2);
        }
        templateSet().insert_or_assign(std::string(file.name), std::move(*parsed));
    }
}

// On a miss, `out` is left untouched.
bool renderTemplate(std::string_view name, const TemplateData& data, std::string& out, std::string& error) {
    auto it = templateSet().find(name);
    if (it == templateSet().end()) {
        error = "html/template: \"" + std::string(name) + "\" is undefined";
        return false;
    }
    it->second.render(data, out);
    return true;
}

}  // namespace vx::web
