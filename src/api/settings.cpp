// Relay settings (administrator only; the password is write-only) and the
// DKIM DNS record of a domain. Errors: "Permission denied", "Query error: ",
// "Domain is required", "Failed to get DKIM key: " with the key error.
#include "api/domains.h"
#include "api/frame.h"
#include "api/handlers.h"

#include "outbound/dkim.h"

#include <map>

namespace vx::api {
namespace {
using Ordered = nlohmann::ordered_json;

constexpr const char* kRelayPasswordKey = "smtp_pass";

void answerSettings(const ServiceContext& context, web::HttpResponse& response) {
    std::map<std::string, std::string> settings;  // sorted keys in the answer
    auto status = context.db->query("SELECT key, value FROM mail_config", {}, [&](const db::Row& row) {
        if (auto key = row.text(0)) settings[*key] = row.text(1).value_or("");
    });
    if (!status) return sendError(response, "Query error: " + status.message);
    Ordered data = Ordered::object();
    for (const auto& [key, value] : settings) data[key] = key == kRelayPasswordKey ? "" : value;
    sendOk(response, data);
}

// Stores each member of a JSON object of texts; anything undecodable stores
// nothing, a member that is not text is stored as "", and an empty password
// keeps the stored one. Write failures are not reported.
void storeSettings(const ServiceContext& context, const web::HttpRequest& request) {
    Ordered object = firstJsonValue(request.body);
    if (!object.is_object()) return;
    auto connection = context.db->acquire();
    for (const auto& [key, member] : object.items()) {
        std::string value = member.is_string() ? member.get<std::string>() : "";
        if (key == kRelayPasswordKey && value.empty()) continue;
        connection->exec("INSERT OR REPLACE INTO mail_config (key, value) VALUES (?, ?)", {key, value});
    }
}
}  // namespace

void apiMailSMTPConfig(const ServiceContext& context, const web::HttpRequest& request,
                       web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    if (!isAdministrator(web::sessionOf(request).user)) return sendError(response, kPermissionDenied);
    if (request.method == "GET") return answerSettings(context, response);
    if (request.method == "POST") {
        storeSettings(context, request);
        return sendSuccess(response, "Configuration saved");
    }
    // Any other method: empty 200 answer, nothing changed.
}

// Only for a domain the user may use (domains.h), so a user cannot make the
// service create key files for arbitrary domains.
void apiMailDKIM(const ServiceContext& context, const web::HttpRequest& request, web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    std::string domain = web::queryValue(request, "domain");
    if (domain.empty()) return sendError(response, "Domain is required");
    {
        auto connection = context.db->acquire();
        if (!mayUseDomain(context.layout, *connection, user, domain)) return sendError(response, kPermissionDenied);
    }
    // Makes and stores the domain's key on first use.
    outbound::PublicKeyResult key = outbound::getDKIMPublicKey(context.layout, domain);
    if (!key.error.empty()) return sendError(response, "Failed to get DKIM key: " + key.error);
    Ordered data;
    data["domain"] = domain;
    data["host"] = std::string(outbound::kDkimSelector) + "._domainkey";
    data["record"] = "v=DKIM1; k=rsa; p=" + key.publicKeyBase64;
    data["selector"] = outbound::kDkimSelector;
    sendOk(response, data);
}

}  // namespace vx::api
