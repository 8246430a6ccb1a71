// The common frame of the API handlers: decoding the JSON request body, the
// administrator test and the envelope shortcuts. Decoding reports failure as
// a value; the caller answers kInvalidRequest.
#pragma once

#include "web/http.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx::api {

inline constexpr std::string_view kInvalidRequest = "Invalid request";
inline constexpr std::string_view kPermissionDenied = "Permission denied";
inline constexpr std::string_view kAdministrator = "root";

// Exactly "root" (case counts): passes every access test.
inline bool isAdministrator(std::string_view user) { return user == kAdministrator; }

// One member of a request object and where its value goes. Integers are
// 64-bit signed; a list holds integers only.
struct RequestField {
    std::string_view key;
    std::variant<int64_t*, std::string*, std::vector<int64_t>*> target;
};

// Decodes the first JSON value of `body` (anything after it is not read) into
// `fields`. Keys match without regard to ASCII letter case, the last
// matching member wins, unknown keys are ignored, and an absent or null
// member leaves its field as it was. Returns false for an empty body, invalid
// JSON, a first value that is neither an object nor null, or a member of the
// wrong kind (text or fraction for an integer, an integer outside 64 bits).
bool decodeRequest(std::string_view body, std::initializer_list<RequestField> fields);

// The first JSON value of `body`, or a discarded value when there is none.
nlohmann::ordered_json firstJsonValue(std::string_view body);

// "success"/"OK" envelope with `data`.
void sendOk(web::HttpResponse& response, const nlohmann::ordered_json& data = nullptr);
// The same with the data written in place.
void sendOk(web::HttpResponse& response, web::JsonEnvelope&& data);
// "success" envelope with its own message and no data.
void sendSuccess(web::HttpResponse& response, std::string_view message);
// "error" envelope with the message and no data.
void sendError(web::HttpResponse& response, std::string_view message);

}  // namespace vx::api
