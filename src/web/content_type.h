// Content types of answers: by file extension, else sniffed from the first
// bytes (a subset of the WHATWG MIME Sniffing rules). Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vx::web {

// How many leading bytes sniffing looks at.
inline constexpr size_t kSniffBytes = 512;

// The type for a file extension such as ".pdf" (letter case ignored), or
// nullopt when the extension is not in the table.
std::optional<std::string> contentTypeForExtension(std::string_view extension);

// The type of content starting with `bytes` (at most kSniffBytes used):
// known signatures, else "text/plain; charset=utf-8" when no byte is
// binary, else "application/octet-stream".
std::string sniffContentType(std::string_view bytes);

}  // namespace vx::web
