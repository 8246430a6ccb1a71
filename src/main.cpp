// Start-up of the service, in the fixed order: banner, configuration, mail
// store, templates, SMTP task, outbox task, HTTP. Takes no arguments; every
// path and port is the production one. Network tasks share one io_context
// run by a small thread pool; SQLite calls block only the thread they run on.
#include "core/config.h"
#include "core/log.h"
#include "core/mailstore.h"
#include "core/service.h"
#include "smtp/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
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

    // Step 4: templates. Step 5: SMTP task. Step 6: outbox task.
    startSMTPServer(context, ioContext);
    // Steps 7-9: HTTP listening line, routes, serving.

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < kIoThreads; ++i) threads.emplace_back([&] { ioContext.run(); });
    ioContext.run();
    for (auto& thread : threads) thread.join();
    return EXIT_SUCCESS;
}
