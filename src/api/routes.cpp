// The API's exact paths and their handlers; the web front registers them.
#include "api/handlers.h"

namespace vx::api {
namespace {
// Dispatch table: one row per exact path.
constexpr std::pair<const char*, ApiHandler> kApiPaths[] = {
    {"/api/mail/list", apiMailList},
    {"/api/mail/addresses", apiMailAddressList},
    {"/api/mail/read", apiMailRead},
    {"/api/mail/move", apiMailMove},
    {"/api/mail/send", apiMailSend},
    {"/api/mail/config", apiMailSMTPConfig},
    {"/api/mail/outbox", apiMailOutbox},
    {"/api/mail/counts", apiMailCounts},
    {"/api/mail/bulk-move", apiMailBulkMove},
    {"/api/mail/dkim", apiMailDKIM},
    {"/api/mail/attachment", apiMailAttachment},
    {"/api/mail/unread", apiMailUnread},
    {"/api/mail/outbox/retry", apiMailOutboxRetry},
    {"/api/mail/addresses/create", apiMailAddressCreate},
    {"/api/mail/addresses/delete", apiMailAddressDelete},
};
}  // namespace

// Builds one web route per table row, in table order. Each handler is wrapped in a closure that
// holds its own copy of the context.
std::vector<std::pair<std::string, web::Handler>> apiRoutes(const ServiceContext& context) {
    std::vector<std::pair<std::string, web::Handler>> routes;
    for (const auto& [path, handler] : kApiPaths) {
        // emplace_back turns each const char* path into the std::string key of the route.
        routes.emplace_back(path, [context, handler](const web::HttpRequest& request,
                                                     web::HttpResponse& response) {
            // Forwards the request unchanged; the handler writes its answer straight into the
            // response.
            handler(context, request, response);
        });
    }
    return routes;
}

}  // namespace vx::api
