// The extension table and the signature table of content sniffing.
#include "web/content_type.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace vx::web {
namespace {
// Extension table; types of text carry their charset like the sniffed ones.
constexpr std::pair<std::string_view, std::string_view> kExtensionTypes[] = {
    {".7z", "application/x-7z-compressed"}, {".avif", "image/avif"}, {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"}, {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eml", "message/rfc822"}, {".gif", "image/gif"}, {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
    {".ics", "text/calendar; charset=utf-8"}, {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"}, {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"}, {".mjs", "text/javascript; charset=utf-8"}, {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"}, {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"}, {".ogg", "audio/ogg"}, {".pdf", "application/pdf"},
    {".png", "image/png"}, {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rtf", "application/rtf"}, {".svg", "image/svg+xml"}, {".tar", "application/x-tar"},
    {".tif", "image/tiff"}, {".tiff", "image/tiff"}, {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"}, {".wav", "audio/wav"}, {".webm", "video/webm"}, {".webp", "image/webp"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"}, {".zip", "application/zip"},
};

// Exact byte signatures at offset 0.
constexpr std::pair<std::string_view, std::string_view> kSignatures[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"BM", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"OggS", "application/ogg"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"Rar!\x1A\x07", "application/x-rar-compressed"},
    {std::string_view("\x00" "asm", 4), "application/wasm"},
};

// Tags that mark HTML when followed by a blank or ">" (case-insensitive).
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

// Only the text character is upper-cased, so every tag must be written in upper case. For example,
// "<html" matches "<HTML".
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char tagChar, char textChar) { return std::toupper(static_cast<unsigned char>(textChar)) == tagChar; });
}

// Binary means a control byte other than tab, line feed, form feed, carriage return or escape.
// Bytes 0x7F and above count as text, so UTF-8 content passes.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool looksLikeHtml(std::string_view text) {
    for (std::string_view tag : kHtmlTags) {
        // The size check keeps text[tag.size()] in range, so a tag at the very end of the input
        // does not count. "<p>" matches "<P"; "<pre>" matches no tag, because 'R' follows "<P".
        if (!startsWithNoCase(text, tag) || text.size() == tag.size()) continue;
        char next = text[tag.size()];
        // A tab or line feed after the tag does not qualify; only a blank or ">" does.
        if (next == ' ' || next == '>') return true;
    }
    return false;
}
}  // namespace

// The extension must include its dot: "PDF" gives nullopt, while ".PDF" is lower-cased to ".pdf"
// and found by a linear scan.
std::optional<std::string> contentTypeForExtension(std::string_view extension) {
    std::string lower(extension);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : kExtensionTypes)
        if (known == lower) return std::string(type);
    return std::nullopt;
}

std::string sniffContentType(std::string_view bytes) {
    // Every later check, including the binary scan, sees at most the first kSniffBytes bytes.
    bytes = bytes.substr(0, std::min(bytes.size(), kSniffBytes));
    // Signatures are tried in table order, before any text rule. A UTF-8 byte-order mark followed
    // by "<html>" therefore yields "text/plain; charset=utf-8".
    for (const auto& [signature, type] : kSignatures)
        if (bytes.starts_with(signature)) return std::string(type);
    // The 14-byte minimum makes substr(8, 6) complete. "RIFF", four size bytes, then "WEBPVP8 " is
    // recognised as WebP.
    if (bytes.size() >= 14 && bytes.starts_with("RIFF") && bytes.substr(8, 6) == "WEBPVP") return "image/webp";
    std::string_view text = bytes;
    // Leading blanks are skipped for the tag checks only; the binary scan below still reads
    // `bytes` from its start.
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r' || text[0] == '\f'))
        text.remove_prefix(1);
    if (looksLikeHtml(text)) return "text/html; charset=utf-8";
    // This comparison is case-sensitive, unlike the HTML tags.
    if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
    // Empty input has no binary byte, so it sniffs as plain text.
    bool binary = std::any_of(bytes.begin(), bytes.end(), [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
    return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace vx::web
