// The Mail API: one handler per path under /api/mail. Every handler runs
// web::checkAuth first, takes the user from the session and answers every
// outcome itself (the JSON envelope, or a plain-text status where stated).
#pragma once

#include "core/service.h"
#include "web/http.h"

#include <string>
#include <utility>
#include <vector>

namespace vx::api {

using ApiHandler = void (*)(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);

void apiMailList(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailAddressList(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailRead(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailMove(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailSend(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailSMTPConfig(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailOutbox(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailCounts(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailBulkMove(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailDKIM(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailAttachment(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailUnread(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailOutboxRetry(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailAddressCreate(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);
void apiMailAddressDelete(const ServiceContext&, const web::HttpRequest&, web::HttpResponse&);

// The path -> handler table of the API, each bound to a copy of `context`.
std::vector<std::pair<std::string, web::Handler>> apiRoutes(const ServiceContext& context);

}  // namespace vx::api
