// Column readers with the scan-error texts that the API logs.
#include "api/records.h"

#include <fmt/format.h>

#include <charconv>

namespace vx::api {

void RowScan::fail(int column, std::string_view name, std::string_view reason) {
    // Only the first failure is kept. Later columns of the same row still read, but their errors
    // are dropped, so error() names the earliest bad column.
    if (error_.empty())
        error_ = fmt::format("Scan error on column index {}, name \"{}\": {}", column, name, reason);
}

std::string_view RowScan::text(int column, std::string_view name) {
    auto value = row_.textView(column);
    if (!value) {
        fail(column, name, "converting NULL to string is unsupported");
        // An empty view stands in for NULL, so callers must check ok() to tell it apart from a
        // real empty text.
        return {};
    }
    return *value;
}

int64_t RowScan::integer(int column, std::string_view name) {
    auto value = row_.textView(column);
    if (!value) {
        fail(column, name, "converting NULL to int64 is unsupported");
        return 0;
    }
    int64_t number = 0;
    const char* end = value->data() + value->size();
    // from_chars accepts no leading spaces or plus sign and reports overflow as an error, so " 7",
    // "+7" and a value beyond int64 all fail here.
    auto [stop, error] = std::from_chars(value->data(), end, number);
    // A number followed by other bytes, such as "12a", stops before the end and also counts as
    // invalid syntax.
    if (error != std::errc() || stop != end) {
        fail(column, name, fmt::format("converting \"{}\" to int64: invalid syntax", *value));
        return 0;
    }
    return number;
}

std::string_view RowScan::optionalText(int column) { return row_.textView(column).value_or(""); }

// Every field is set even after a failed column (to "" or 0); the caller checks scan.ok()
// afterwards to reject the row.
void scanMessageHead(RowScan& scan, nlohmann::ordered_json& record) {
    record["id"] = scan.integer(0, "id");
    record["sender"] = scan.text(1, "sender");
    record["recipient"] = scan.text(2, "recipient");
    record["subject"] = scan.text(3, "subject");
    record["body"] = scan.text(4, "body");
}

void writeMessageHead(RowScan& scan, JsonWriter& record) {
    record.member("id", scan.integer(0, "id"));
    record.member("sender", scan.text(1, "sender"));
    record.member("recipient", scan.text(2, "recipient"));
    record.member("subject", scan.text(3, "subject"));
    record.member("body", scan.text(4, "body"));
}

}  // namespace vx::api
