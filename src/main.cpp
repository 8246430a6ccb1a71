// Start-up of the service, in the fixed order: banner, configuration, mail
// store, templates, SMTP task, outbox task, HTTP. Takes no arguments; every
// path and port is the production one. Network tasks share one io_context
// run by a small thread pool; SQLite calls block only the thread they run on.
#include "api/handlers.h"
#include "core/config.h"
#include "core/log.h"
#include "core/mailstore.h"
#include "core/service.h"
#include "outbound/outbox.h"
#include "smtp/server.h"
#include "web/pages.h"
#include "web/server.h"
#include "web/session.h"
#include "web/templates.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
// Threads running the shared io_context. Handlers call SQLite synchronously,
// so a few more threads than cores keep one slow statement from stalling
// every connection.
constexpr unsigned kIoThreads = 8;
}  // namespace

int main() {
    using namespace vx;
    ServiceContext context{FileLayout::production(), Ports{}, nullptr};

    logf("[{}] Starting Velarix Mail Service v{}...", kServiceName, kVersion);
    loadConfig(context.layout);
    context.db = initDB(context.layout);
    if (!context.db) return EXIT_FAILURE;

    boost::asio::io_context ioContext;
    auto work = boost::asio::make_work_guard(ioContext);

    // Step 4: templates.
    web::initTemplates();
    // Step 5: SMTP task.
    startSMTPServer(context, ioContext);
    // Step 6: outbox task.
    outbound::startOutboxProcessor(context);
    // Steps 7-9: HTTP listening line, routes, serving.
    if (std::string error; !web::initSessionStore(context.layout, error)) {
        logf("[HTTP] Fatal error: session key: {}", error);
        return EXIT_FAILURE;
    }
    logf("[HTTP] Service listening on {}:{} (HTTP, for proxy)", context.ports.httpAddress, context.ports.http);
    auto router = std::make_shared<const web::Router>(web::registerRoutes(context, api::apiRoutes(context)));
    if (auto listener = web::startHttpServer(ioContext, context.ports.httpAddress, context.ports.http, router);
        !listener.error.empty()) {
        logf("[HTTP] Fatal error: {}", listener.error);
        return EXIT_FAILURE;
    }

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < kIoThreads; ++i) threads.emplace_back([&] { ioContext.run(); });
    ioContext.run();
    for (auto& thread : threads) thread.join();
    return EXIT_SUCCESS;
}
