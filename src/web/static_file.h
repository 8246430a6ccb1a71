// Pure pieces of static file serving (serveFile, declared in http.h): the
// Range header (RFC 9110 section 14), one range per answer.
#pragma once

#include <cstdint>
#include <string_view>

namespace vx::web {

struct RangeRequest {
    enum class Kind {
        Whole,          // no usable Range: answer 200 with the whole file
        Partial,        // answer 206 with [offset, offset + length)
        Unsatisfiable,  // answer 416
    } kind = Kind::Whole;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Interprets a Range header for a file of `size` bytes. A missing or
// malformed header, another unit, more than one range and an empty file give
// Whole (a server may ignore Range); a first position at or past the end or a
// zero suffix give Unsatisfiable. Open ranges run to the end; a last position
// or suffix beyond the end is cut to the file.
RangeRequest parseRange(std::string_view header, uint64_t size);

}  // namespace vx::web
