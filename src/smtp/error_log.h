// The SMTP framework's own error log: lines on standard error prefixed
// "smtp/server " and the local date and time, for accept and connection
// errors that concern no session.
#pragma once

#include <string>
#include <string_view>

namespace vx::smtp {

std::string formatServerErrorLine(std::string_view timestamp, std::string_view message);
void logServerError(std::string_view message);

}  // namespace vx::smtp
