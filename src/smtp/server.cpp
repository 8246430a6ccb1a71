// Listener start-up and the accept loops. Listen errors are logged
// ("[SMTP] Error listening on %s: %v"), never returned.
#include "smtp/server.h"

#include "core/config.h"
#include "core/log.h"
#include "core/tls_cert.h"
#include "smtp/committer.h"
#include "smtp/connection.h"
#include "smtp/error_log.h"
#include "smtp/intake.h"
#include "smtp/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace vx {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Back-off after an accept error that may clear (out of descriptors).
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Everything the listeners share; made once and never destroyed.
struct SmtpService {
    // Members are built in declaration order, and each initializer uses the ones before it:
    // committer uses context.db, intake uses context and committer, backend uses context and
    // intake. Reordering the fields would hand them members that are not yet constructed.
    explicit SmtpService(const ServiceContext& serviceContext)
        : context(serviceContext), committer(context.db), intake(context, committer), backend(context, intake),
          tls(asio::ssl::context::tls_server) {
        // The provider gets a pointer into this object's context. It stays valid because
        // startSMTPServer allocates the service and never deletes it.
        installCertificateProvider(tls.native_handle(), &context.layout);
    }
    ServiceContext context;
    smtp::GroupCommitter committer;
    smtp::Intake intake;
    smtp::MailBackend backend;
    asio::ssl::context tls;
};

// Only these errors are retried after kAcceptRetryDelay. Any other error, such as the acceptor
// being closed, ends that listener's loop.
bool isTemporaryAcceptError(const boost::system::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == asio::error::connection_aborted;
}

// The acceptor is owned by the coroutine. `service` is held by reference, so it must outlive the
// loop. `settings` and `address` are copies that each loop keeps.
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, SmtpService& service, smtp::ConnectionSettings settings,
                                 std::string address) {
    while (true) {
        // A named strand: g++ 12 mishandles non-trivial temporaries inside
        // co_await expressions (a captured shared_ptr was freed twice).
        auto strand = asio::make_strand(acceptor.get_executor());
        // Each accepted socket gets a fresh strand, so one connection's handlers run one at a time
        // without holding up the others. as_tuple delivers the error as a value instead of
        // throwing it out of the coroutine.
        auto [error, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (error) {
            // For example, running out of descriptors is logged through logServerError and retried
            // after 100 ms. A permanent error is logged once and stops accepting on this address
            // only.
            if (!isTemporaryAcceptError(error)) {
                logf("[SMTP] Error serving on {}: {}", address, error.message());
                co_return;
            }
            smtp::logServerError(fmt::format("accept error: {}; retrying in {}ms", error.message(),
                                             kAcceptRetryDelay.count()));
            asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryDelay);
            // The wait's own error is discarded by as_tuple. After the pause the loop simply tries
            // to accept again.
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto executor = socket.get_executor();
        // The connection runs on the socket's strand executor. The loop does not wait for it and
        // goes straight back to accepting.
        asio::co_spawn(executor, smtp::serveConnection(std::move(socket), service.tls, service.backend, settings),
                       asio::detached);
    }
}

// Binds one listener; false (after logging) when it cannot.
std::optional<tcp::acceptor> bindListener(asio::io_context& io, const std::string& ip, uint16_t port,
                                          const std::string& address) {
    // Every step runs only while the shared error_code is still clear. `step` records which phase
    // failed, so the log can name it; an unparsable IP or a failed open is reported as "listen".
    boost::system::error_code error;
    auto ipv4 = asio::ip::make_address_v4(ip, error);
    tcp::acceptor acceptor(io);
    const char* step = "listen";
    if (!error) acceptor.open(tcp::v4(), error);
    // reuse_address lets a restarted process bind the port while old connections are still in
    // TIME_WAIT.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) {
        step = "bind";
        acceptor.bind(tcp::endpoint(ipv4, port), error);
    }
    if (!error) {
        step = "listen";
        // max_listen_connections asks for the system's largest accept backlog.
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        logf("[SMTP] Error listening on {}: listen tcp4 {}: {}: {}", address, address, step, error.message());
        return std::nullopt;
    }
    return acceptor;
}

void startListener(asio::io_context& io, SmtpService& service, const std::string& ip, uint16_t port) {
    std::string address = fmt::format("{}:{}", ip, port);
    smtp::ConnectionSettings settings;
    std::string hostname = getHostname(service.context.layout);
    // An empty hostname falls back to "localhost" as the name the engine announces.
    settings.engine.serverName = hostname.empty() ? "localhost" : hostname;
    auto acceptor = bindListener(io, ip, port, address);
    // A listener that fails to bind spawns nothing; the caller still starts the other listener.
    if (!acceptor) return;
    logf("[SMTP] Service listening on {}", address);
    asio::co_spawn(io, acceptLoop(std::move(*acceptor), service, settings, address), asio::detached);
}

}  // namespace

void startSMTPServer(const ServiceContext& context, asio::io_context& io) {
    // The allocation is never freed, so references held by accept loops and connections remain
    // valid.
    auto* service = new SmtpService(context);  // lives as long as the process
    // The configured ServerIP wins; when it is empty, the context's default SMTP address is used.
    std::string ip = currentConfig().BindConfig.ServerIP;
    if (ip.empty()) ip = context.ports.smtpDefaultAddress;
    startListener(io, *service, ip, context.ports.smtp);
    // Both listeners share one SmtpService: the same committer, intake, backend and TLS context.
    startListener(io, *service, ip, context.ports.submission);
}

}  // namespace vx
