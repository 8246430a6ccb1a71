// Request-body decoding and envelope shortcuts. Never throws: JSON errors are
// caught here and become a false result.
#include "api/frame.h"

#include <limits>
#include <sstream>
#include <strings.h>

namespace vx::api {
namespace {
// Ordered, so members are visited in the order the client wrote them.
using Json = nlohmann::ordered_json;

bool sameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool readInteger(const Json& value, int64_t& out) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        out = value.get<int64_t>();
        return true;
    }
    if (value.is_number_unsigned()) {
        auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(number);
        return true;
    }
    return false;
}

// Stores one member; null leaves the field as it was (a null list element
// reads as 0).
bool assign(const Json& value, const RequestField& field) {
    if (value.is_null()) {
        if (auto* list = std::get_if<std::vector<int64_t>*>(&field.target)) (*list)->clear();
        return true;
    }
    if (auto* integer = std::get_if<int64_t*>(&field.target)) return readInteger(value, **integer);
    if (auto* text = std::get_if<std::string*>(&field.target)) {
        if (!value.is_string()) return false;
        **text = value.get<std::string>();
        return true;
    }
    auto* list = std::get<std::vector<int64_t>*>(field.target);
    if (!value.is_array()) return false;
    list->clear();
    for (const Json& element : value) {
        int64_t number = 0;
        if (!element.is_null() && !readInteger(element, number)) return false;
        list->push_back(number);
    }
    return true;
}
}  // namespace

Json firstJsonValue(std::string_view body) {
    // operator>> reads one value and leaves the rest of the stream unread.
    std::istringstream stream{std::string(body)};
    Json value;
    try {
        stream >> value;
    } catch (const Json::exception&) {
        return Json(Json::value_t::discarded);
    }
    return value;
}

bool decodeRequest(std::string_view body, std::initializer_list<RequestField> fields) {
    Json value = firstJsonValue(body);
    if (value.is_discarded()) return false;
    if (value.is_null()) return true;
    if (!value.is_object()) return false;
    bool ok = true;
    for (const auto& [key, member] : value.items()) {
        for (const RequestField& field : fields) {
            if (sameKey(key, field.key) && !assign(member, field)) ok = false;
        }
    }
    return ok;
}

void sendOk(web::HttpResponse& response, const nlohmann::ordered_json& data) {
    web::sendJSON(response, "success", "OK", data);
}

void sendOk(web::HttpResponse& response, web::JsonEnvelope&& data) {
    std::move(data).send(response, "success", "OK");
}

void sendSuccess(web::HttpResponse& response, std::string_view message) {
    web::sendJSON(response, "success", message);
}

void sendError(web::HttpResponse& response, std::string_view message) {
    web::sendJSON(response, "error", message);
}

}  // namespace vx::api
