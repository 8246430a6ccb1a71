// A pure multipart/form-data parser (RFC 7578 over RFC 2046 section 5.1).
// It reads a whole body held in memory and returns views into it, so the
// body must outlive the result. Failures are values: `error` says why.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vx::api {

struct MultipartPart {
    std::string name;              // Content-Disposition "name"
    std::string filename;          // Content-Disposition "filename", as sent
    bool hasFilename = false;
    std::string contentType;       // the part's Content-Type, "" when absent
    std::string_view content;      // the part's bytes, unchanged
};

struct MultipartForm {
    std::vector<MultipartPart> parts;  // in body order
    std::string error;                 // empty on success
};

// A header value such as `form-data; name="a"; filename="b"`: the lower-case
// leading token and the parameters (names lower-cased, quoted values
// unquoted). Returns false on a malformed parameter list.
bool parseHeaderParams(std::string_view value, std::string& token, std::map<std::string, std::string>& params);

// Parses `body` as multipart/form-data with the boundary of `contentType`.
MultipartForm parseMultipartForm(std::string_view contentType, std::string_view body);

}  // namespace vx::api
