// Pure rules for new mail addresses: cleaning the typed parts and the
// characters a local part may hold. No I/O.
#pragma once

#include <string>
#include <string_view>

namespace vx::api {

// Removes leading and trailing Unicode white space, then lower-cases by the
// Unicode simple case mapping. Invalid UTF-8 bytes become U+FFFD.
std::string cleanAddressPart(std::string_view text);

// Only a-z, 0-9, ".", "-" and "_"; the caller has already lower-cased it.
bool isValidLocalPart(std::string_view localPart);

}  // namespace vx::api
