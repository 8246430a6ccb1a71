// Direct writer of compact JSON text, byte for byte what dumpJsonHtmlSafe
// gives for the same values: no blanks, "<", ">", "&", U+2028 and U+2029 as
// \u escapes, control characters escaped as nlohmann writes them, and each
// invalid UTF-8 sequence replaced by U+FFFD at the byte where nlohmann's
// error_handler_t::replace would. It never fails and keeps no document: the
// caller writes members in order and must pair begin/end itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

// Appends `text` as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view text);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // The member name; the next call writes its value.
    void key(std::string_view name);

    void string(std::string_view text);
    void integer(int64_t number);
    void null();
    // A member with its value in one call.
    void member(std::string_view name, std::string_view text) {
        key(name);
        string(text);
    }
    void member(std::string_view name, int64_t number) {
        key(name);
        integer(number);
    }
    // A value already serialised in this form (one whole JSON value).
    void raw(std::string_view json);

    // A point to return to, dropping everything written after it (a value
    // that turned out unwritable).
    struct Mark {
        size_t size;
        bool needComma;
    };
    Mark mark() const { return {out_.size(), needComma_}; }
    void rewind(Mark mark);

private:
    void separate();
    void open(char bracket);
    void close(char bracket);

    std::string& out_;
    bool needComma_ = false;
};

}  // namespace vx
