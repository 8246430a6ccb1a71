// Start-up of the service, in the fixed order: banner, configuration, mail
// store, then the tasks. Takes no arguments; every path and port is the
// production one.
#include "core/config.h"
#include "core/log.h"
#include "core/mailstore.h"
#include "core/service.h"

#include <chrono>
#include <cstdlib>
#include <thread>

int main() {
    using namespace vx;
    ServiceContext context{FileLayout::production(), Ports{}, nullptr};

    logf("[{}] Starting Velarix Mail Service v{}...", kServiceName, kVersion);
    loadConfig(context.layout);
    context.db = initDB(context.layout);
    if (!context.db) return EXIT_FAILURE;

    while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}
