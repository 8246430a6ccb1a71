// `sendDirect`: delivery to one recipient through its domain's MX hosts, in
// preference order, one `sendMail4` per host until one accepts. Errors:
// "invalid recipient address", "failed to lookup MX for ...", "direct
// delivery failed after trying all MX: ...". No fallback to address records.
#include "outbound/mx_lookup.h"
#include "outbound/transport.h"

#include <fmt/format.h>

namespace vx::outbound {

DeliveryError sendDirect(const TransportOptions& options, const std::string& sender, const std::string& recipient,
                         const std::string& message) {
    size_t at = recipient.find('@');
    if (at == std::string::npos || recipient.find('@', at + 1) != std::string::npos)
        return "invalid recipient address";
    std::string domain = recipient.substr(at + 1);
    auto lookup = lookupMx(domain);
    if (!lookup.error.empty() || lookup.records.empty())
        return fmt::format("failed to lookup MX for {}: {}", domain, lookup.error.empty() ? "<nil>" : lookup.error);
    static thread_local std::mt19937_64 random{std::random_device{}()};
    orderMxHosts(lookup.records, random);
    DeliveryError last;
    for (const auto& record : lookup.records) {
        std::string server = fmt::format("{}:{}", record.host, options.mxPort);
        last = sendMail4(options, server, std::nullopt, sender, {recipient}, message);
        if (!last) return std::nullopt;
    }
    return fmt::format("direct delivery failed after trying all MX: {}", *last);
}

}  // namespace vx::outbound
