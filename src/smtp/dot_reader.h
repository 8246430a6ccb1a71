// The message text after DATA (RFC 5321 section 4.5.2): lines are fed one at
// a time with their terminators; a line of a single "." ends the text, a
// leading "." is removed from every other line. Line ends are kept as the
// peer sent them. Past the size limit the text is discarded but still read
// to its end, so the connection stays in step. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vx::smtp {

class DotReader {
public:
    explicit DotReader(size_t maxBytes) : maxBytes_(maxBytes) {}

    // Takes one line including its "\n" (or the last bytes before the end of
    // the stream). Returns true at the terminating line.
    bool feedLine(std::string_view line);

    bool tooLarge() const { return tooLarge_; }
    std::string take() { return std::move(text_); }

private:
    size_t maxBytes_;
    bool tooLarge_ = false;
    std::string text_;
};

}  // namespace vx::smtp
