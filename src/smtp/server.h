// SMTP reception: `startSMTPServer` binds the SMTP and submission listeners
// (IPv4, `ServerIP` or 0.0.0.0) and serves each connection on its own task.
// A listener that cannot bind is logged and stays down; the rest goes on.
#pragma once

#include "core/service.h"

#include <boost/asio/io_context.hpp>

namespace vx {

// Starts both listeners on `io` and returns at once. The SMTP state it
// creates lives for the rest of the process.
void startSMTPServer(const vx::ServiceContext& context, boost::asio::io_context& io);

}  // namespace vx
