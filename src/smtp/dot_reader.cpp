// Dot-unstuffing and the size limit of the DATA text.
#include "smtp/dot_reader.h"

namespace vx::smtp {

bool DotReader::feedLine(std::string_view line) {
    if (line == ".\r\n" || line == ".\n") return true;
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    if (tooLarge_) return false;
    if (text_.size() + line.size() > maxBytes_) {
        tooLarge_ = true;
        text_.clear();
        text_.shrink_to_fit();
        return false;
    }
    text_.append(line);
    return false;
}

}  // namespace vx::smtp
