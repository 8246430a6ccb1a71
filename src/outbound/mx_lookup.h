// MX lookup through the system resolver (c-ares reading /etc/resolv.conf) and
// the order in which MX hosts are tried. Errors are c-ares's texts.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace vx::outbound {

struct MxRecord {
    std::string host;
    int preference = 0;
};

struct MxLookupResult {
    std::vector<MxRecord> records;
    std::string error;  // empty when the resolver reported none
};

// Bounded by the resolver's own time-outs and tries (resolv.conf options).
MxLookupResult lookupMx(const std::string& domain);

// Ascending preference; hosts of equal preference in random order
// (RFC 5321 section 5.1).
void orderMxHosts(std::vector<MxRecord>& records, std::mt19937_64& random);

}  // namespace vx::outbound
