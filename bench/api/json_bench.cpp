// Cost of writing a 100-record mail listing as JSON (run by hand):
// build/bench/api/json_bench. Prints microseconds per listing for the
// direct writer and for the ordered_json document + dump + HTML escaping it
// replaced, on the record shape and body size of bench/api/make_store.py.
#include "core/json_util.h"
#include "core/json_writer.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace {
// Each timed call builds one listing of this many records; only the id differs from record to
// record.
constexpr int kRecords = 100;
// Calls per measurement: the figure printed is the total elapsed time divided by this, so 300
// calls taking 15000 us print 50.0.
constexpr int kRounds = 300;
// Reserved once per direct listing so appends do not grow the buffer: the body text alone is 100 ×
// 1368 bytes, about 137 KB, well under 262144 bytes.
constexpr size_t kListingReserveBytes = 256 * 1024;

// Twenty-four copies of a 57-byte sentence, 1368 bytes, shared by every record of both variants.
std::string loremBody() {
    std::string body;
    for (int i = 0; i < 24; ++i) body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
    return body;
}

template <typename Write>
double microsecondsPerListing(Write write) {
    size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    // The byte total is read by the return below, so every call's result is used.
    for (int round = 0; round < kRounds; ++round) bytes += write().size();
    // A double duration in microseconds keeps the fractions that the division by kRounds produces.
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    // A writer that only ever returns empty text reports 0 instead of a time.
    return bytes ? spent.count() / kRounds : 0;
}
}  // namespace

int main() {
    const std::string body = loremBody();
    double direct = microsecondsPerListing([&] {
        std::string out;
        out.reserve(kListingReserveBytes);  // as the listing handler does
        vx::JsonWriter writer(out);
        writer.beginArray();
        for (int id = 0; id < kRecords; ++id) {
            writer.beginObject();
            writer.member("id", id);
            writer.member("sender", "peer1@outside1.example");
            writer.member("recipient", "Someone <user07@d07.test>");
            writer.member("subject", "Message 1");
            writer.member("body", body);
            writer.member("received_at", "2025-01-01 00:00:00");
            writer.member("is_read", 0);
            writer.member("folder", "inbox");
            writer.member("file_path", "");
            writer.endObject();
        }
        writer.endArray();
        return out;
    });
    // An ordered_json array keeps each record's keys in insertion order, the same order the direct
    // writer emits them in; dumpJsonHtmlSafe then serializes the whole tree.
    double document = microsecondsPerListing([&] {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (int id = 0; id < kRecords; ++id)
            rows.push_back({{"id", id}, {"sender", "peer1@outside1.example"},
                            {"recipient", "Someone <user07@d07.test>"}, {"subject", "Message 1"}, {"body", body},
                            {"received_at", "2025-01-01 00:00:00"}, {"is_read", 0}, {"folder", "inbox"},
                            {"file_path", ""}});
        return vx::dumpJsonHtmlSafe(rows);
    });
    fmt::print("direct writer: {:.1f} us per listing; document + dump + escape: {:.1f} us\n", direct, document);
}
