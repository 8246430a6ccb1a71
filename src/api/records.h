// Reading result rows into API records. A column that cannot be read into
// its field (NULL where text or an integer is expected, text that is not a
// number) makes the row unreadable; the scan keeps the first such error.
#pragma once

#include "core/db.h"
#include "core/json_writer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vx::api {

class RowScan {
public:
    explicit RowScan(const db::Row& row) : row_(row) {}

    // Text views stay valid only while the row does (inside the row callback).
    // Required text: NULL is an error.
    std::string_view text(int column, std::string_view name);
    // Required integer: NULL or a non-numeric value is an error.
    int64_t integer(int column, std::string_view name);
    // Text where NULL reads as "".
    std::string_view optionalText(int column);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    void fail(int column, std::string_view name, std::string_view reason);

    const db::Row& row_;
    std::string error_;
};

// Columns 0-4 of a mail row as "id", "sender", "recipient", "subject" and
// "body", in this order: the head shared by every mail record.
void scanMessageHead(RowScan& scan, nlohmann::ordered_json& record);
// The same members written into the object open in `record`.
void writeMessageHead(RowScan& scan, JsonWriter& record);

}  // namespace vx::api
