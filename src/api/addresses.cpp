// Listing, creating and deleting rows of mail_addresses. Errors: "Invalid
// request", "Local part and domain are required", the invalid-characters
// text, "Domain '...' is not registered under your account", "Email address
// '...' already exists", "Failed to create address: ", "Address is
// required", "Permission denied", "Failed to delete address: ", "Query error: ".
#include "api/address_rules.h"
#include "api/domains.h"
#include "api/frame.h"
#include "api/handlers.h"
#include "core/log.h"

namespace vx::api {
namespace {
using Ordered = nlohmann::ordered_json;

// onRow reads the columns by position 0 to 4 in exactly this order.
constexpr const char* kAddressColumns = "SELECT address, domain, local_part, owner, created_at FROM mail_addresses";

// The service's local time as YYYY-MM-DD hh:mm:ss.
std::string localDateTime() { return formatLocalTime("%Y-%m-%d %H:%M:%S"); }

// Panel domains are cleaned the same way as the typed domain before comparing, so a panel entry
// "Example.ORG" matches "example.org".
bool hasDomain(const std::vector<std::string>& domains, const std::string& domain) {
    for (const auto& candidate : domains)
        if (cleanAddressPart(candidate) == domain) return true;
    return false;
}
}  // namespace

void apiMailAddressList(const ServiceContext& context, const web::HttpRequest& request,
                        web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    // ordered_json keeps each object's keys in the order they are assigned below.
    Ordered rows = Ordered::array();
    auto onRow = [&](const db::Row& row) {
        Ordered address;
        const char* keys[] = {"address", "domain", "local_part", "owner", "created_at"};
        for (int column = 0; column < 5; ++column) {
            auto value = row.text(column);
            // The return only leaves the lambda; the columns already copied are dropped along with
            // address.
            if (!value) return;  // a NULL column leaves the row out
            address[keys[column]] = *value;
        }
        rows.push_back(std::move(address));
    };
    auto connection = context.db->acquire();
    // The administrator sees every row, others only their own. The created_at text is ordered
    // newest first, which is chronological for the YYYY-MM-DD hh:mm:ss form.
    auto status = isAdministrator(user)
                      ? connection->query(std::string(kAddressColumns) + " ORDER BY created_at DESC", {}, onRow)
                      : connection->query(std::string(kAddressColumns) + " WHERE owner = ? ORDER BY created_at DESC",
                                          {user}, onRow);
    if (!status) return sendError(response, "Query error: " + status.message);
    sendOk(response, rows);
}

void apiMailAddressCreate(const ServiceContext& context, const web::HttpRequest& request,
                          web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    std::string localPart, domain, fullName;
    // decodeRequest fails on bad JSON or a member of the wrong type; absent members leave the
    // strings empty.
    if (!decodeRequest(request.body, {{"local_part", &localPart}, {"domain", &domain}, {"full_name", &fullName}}))
        return sendError(response, kInvalidRequest);
    // Both parts are cleaned before the checks, so a part that holds only white space counts as
    // empty.
    localPart = cleanAddressPart(localPart);
    domain = cleanAddressPart(domain);
    if (localPart.empty() || domain.empty()) return sendError(response, "Local part and domain are required");
    if (!isValidLocalPart(localPart))
        return sendError(response, "Invalid characters in local part. Use only a-z, 0-9, ., -, _");
    // The domain must be one of the user's non-subdomain panel domains; the administrator may use
    // any of them.
    if (!hasDomain(getUserDomains(context.layout, user), domain))
        return sendError(response, "Domain '" + domain + "' is not registered under your account");

    std::string address = localPart + "@" + domain;
    // full_name is stored as sent, without cleaning.
    auto status = context.db->exec(
        "INSERT INTO mail_addresses (address, domain, local_part, full_name, owner, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {address, domain, localPart, fullName, user, localDateTime()});
    // A duplicate address is recognized only by "UNIQUE" in the database error text.
    if (!status && status.message.find("UNIQUE") != std::string::npos)
        return sendError(response, "Email address '" + address + "' already exists");
    if (!status) return sendError(response, "Failed to create address: " + status.message);
    sendSuccess(response, "Email address " + address + " created successfully");
}

void apiMailAddressDelete(const ServiceContext& context, const web::HttpRequest& request,
                          web::HttpResponse& response) {
    if (!web::checkAuth(response, request)) return;
    const std::string& user = web::sessionOf(request).user;
    std::string address;
    if (!decodeRequest(request.body, {{"address", &address}})) return sendError(response, kInvalidRequest);
    if (address.empty()) return sendError(response, "Address is required");

    auto connection = context.db->acquire();
    std::string owner;
    // owner stays empty when no row matches, so a user who is not the administrator gets
    // "Permission denied" for an unknown address, while the administrator's delete succeeds
    // without changing anything.
    connection->query("SELECT owner FROM mail_addresses WHERE address = ?", {address},
                      [&](const db::Row& row) { owner = row.text(0).value_or(""); });
    if (!isAdministrator(user) && owner != user) return sendError(response, kPermissionDenied);
    auto status = connection->exec("DELETE FROM mail_addresses WHERE address = ?", {address});
    if (!status) return sendError(response, "Failed to delete address: " + status.message);
    sendSuccess(response, "Email address deleted successfully");
}

}  // namespace vx::api
