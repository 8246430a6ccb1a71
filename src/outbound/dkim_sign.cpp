// DKIM signing (RFC 6376) with simple/simple canonicalisation and rsa-sha256:
// the signature field's form and the signed data. Returns OpenSSL's error
// text when signing fails.
#include "outbound/dkim.h"

#include "core/log.h"
#include "outbound/mime_encode.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <ctime>
#include <algorithm>
#include <map>

namespace vx::outbound {
namespace {

// Width limit for DKIM-Signature lines: a tag line is flushed before it would pass 75 characters,
// and the b= value is cut into 75-character pieces.
constexpr size_t kFoldColumns = 75;

// Both views point into the message given to splitHeaderFields, so they are valid only while that
// text lives.
struct HeaderField {
    std::string_view name;
    std::string_view text;  // the whole field, continuation lines and CRLF included
};

// Splits the header block (up to the first empty line) into fields. Returns
// the offset of the body, or the size when there is no empty line.
size_t splitHeaderFields(std::string_view message, std::vector<HeaderField>& fields) {
    size_t at = 0;
    while (at < message.size()) {
        if (message.compare(at, 2, "\r\n") == 0) return at + 2;
        size_t end = at;
        // Extends the field over continuation lines: while the next line starts with a space or
        // tab it belongs to this field, so "Subject: a\r\n b\r\nTo: x" gives a Subject field of
        // "Subject: a\r\n b\r\n".
        do {
            end = message.find("\r\n", end);
            end = end == std::string_view::npos ? message.size() : end + 2;
        } while (end < message.size() && (message[end] == ' ' || message[end] == '\t'));
        std::string_view text = message.substr(at, end - at);
        std::string_view name = text.substr(0, text.find(':'));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        fields.push_back({name, text});
        at = end;
    }
    return message.size();
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The header fields in h= order. A name listed twice selects its instances
// from the bottom up (RFC 6376 section 5.4.2), as verifiers do.
std::string signedHeaderData(const std::vector<HeaderField>& fields) {
    std::string data;
    std::map<std::string, size_t> usedFromBottom;
    for (const auto& field : fields) {
        std::string key(field.name.size(), '\0');
        std::transform(field.name.begin(), field.name.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Post-increment: the nth occurrence of a name, counted from zero, gets skip n; the key is
        // lowercased so names differing only in case share a counter.
        size_t skip = usedFromBottom[key]++;
        // Walks up from the bottom and takes the instance after skip earlier matches; with
        // Received fields R1 above R2, the first Received in h= signs R2 and the second R1.
        for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
            if (!sameName(it->name, field.name)) continue;
            if (skip-- == 0) {
                data += it->text;
                break;
            }
        }
    }
    return data;
}

std::string sha256Base64(std::string_view first, std::string_view second) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, first.data(), first.size());
    EVP_DigestUpdate(context, second.data(), second.size());
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return base64(std::string_view(reinterpret_cast<char*>(digest), length));
}

// RFC 6376 section 3.4.3: trailing empty lines removed, one CRLF at the end.
std::string simpleBodyHash(std::string_view body) {
    while (body.size() >= 2 && body.substr(body.size() - 2) == "\r\n") body.remove_suffix(2);
    // All trailing CRLFs are stripped and one is hashed back in: "hi\r\n\r\n" and "hi" both hash
    // as "hi\r\n", and an empty body hashes as a lone CRLF.
    return sha256Base64(body, "\r\n");
}

bool rsaSha256(EVP_PKEY* key, std::string_view data, std::string& signature) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    // The first EVP_DigestSign, with a null output buffer, only reports the largest signature
    // size; the second call below does the signing.
    bool ok = context != nullptr && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
    if (ok) {
        signature.resize(length);
        ok = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
        signature.resize(length);
    }
    EVP_MD_CTX_free(context);
    return ok;
}

}  // namespace

std::string formatSignatureField(const std::vector<DkimTag>& tags, std::string_view signature) {
    std::string field = "DKIM-Signature:";
    std::string line;
    for (const auto& tag : tags) {
        std::string text = " " + tag.name + "=" + tag.value + ";";
        // A tag that would push a non-empty line past 75 columns starts a new line, which is a
        // header continuation because each tag text begins with a space; the "DKIM-Signature:"
        // prefix is not counted.
        if (!line.empty() && line.size() + text.size() > kFoldColumns) {
            field += line + "\r\n";
            line.clear();
        }
        line += text;
    }
    field += line + "\r\n";
    // b= always goes last on a line of its own; pieces after the first get CRLF and a space in
    // front so they fold as continuation lines.
    std::string b = " b=" + std::string(signature);
    for (size_t at = 0; at < b.size(); at += kFoldColumns) {
        if (at > 0) field += "\r\n ";
        field += b.substr(at, kFoldColumns);
    }
    return field + "\r\n";
}

SignatureFieldResult dkimSignatureField(std::string_view message, const std::string& domain,
                                        const std::string& selector, EVP_PKEY* key, int64_t unixTime) {
    std::vector<HeaderField> fields;
    size_t bodyStart = splitHeaderFields(message, fields);
    std::string names;
    // h= lists every field name in header order, repeats included, e.g.
    // "From:To:Received:Received", the same sequence signedHeaderData walks.
    for (const auto& field : fields) names += (names.empty() ? "" : ":") + std::string(field.name);
    std::vector<DkimTag> tags = {{"a", "rsa-sha256"},
                                 {"bh", simpleBodyHash(message.substr(bodyStart))},
                                 {"c", "simple/simple"},
                                 {"d", domain},
                                 {"h", names},
                                 {"s", selector},
                                 {"t", std::to_string(unixTime)},
                                 {"v", "1"}};
    // Formatting with an empty signature folds the tags exactly as the final field does, so the
    // signed bytes equal the final field with its b= value emptied, ending in " b=".
    std::string unsignedField = formatSignatureField(tags, "");
    unsignedField.resize(unsignedField.size() - 2);  // RFC 6376 section 3.7: without the final CRLF
    std::string signature;
    if (!rsaSha256(key, signedHeaderData(fields) + unsignedField, signature)) {
        // Takes the earliest queued OpenSSL error and clears the rest so they cannot surface in a
        // later failure on this thread; an empty queue gives the generic text.
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        return {"", code == 0 ? "dkim: signing failed" : ERR_error_string(code, nullptr)};
    }
    return {formatSignatureField(tags, base64(signature)), ""};
}

// A missing key is not an error: the message goes out unsigned after a log line. A signing failure
// gives an empty message and the error; success puts the field in front.
SignResult signEmail(const vx::FileLayout& layout, const std::string& domain, const std::string& message) {
    auto key = getDKIMKey(layout, domain);
    if (!key.error.empty()) {
        logf("[DKIM] Warning: Could not get key for {}: {}. Sending unsigned.", domain, key.error);
        return {message, ""};
    }
    auto field = dkimSignatureField(message, domain, key.selector, key.key.get(), std::time(nullptr));
    if (!field.error.empty()) return {"", field.error};
    return {field.field + message, ""};
}

}  // namespace vx::outbound
