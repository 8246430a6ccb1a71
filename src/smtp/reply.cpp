// Wire form of SMTP replies.
#include "smtp/reply.h"

#include <fmt/format.h>

namespace vx::smtp {

std::string formatReply(const Reply& reply) {
    EnhancedCode enhanced = reply.enhanced;
    // An unset enhanced code is derived from the hundreds digit, and only for classes 2, 4 and 5:
    // 550 gives 5.0.0, while 354 or 221 gets none, so the last line carries no enhanced code.
    if (enhanced == EnhancedCode::unset()) {
        int klass = reply.code / 100;
        enhanced = (klass == 2 || klass == 4 || klass == 5) ? EnhancedCode{klass, 0, 0}
                                                            : EnhancedCode::none();
    }
    // An empty line list becomes one empty line, so lines.back() is always valid: code 250 with no
    // text and an unset code gives "250 2.0.0 \r\n".
    std::vector<std::string> lines = reply.lines.empty() ? std::vector<std::string>{""} : reply.lines;
    std::string out;
    for (size_t i = 0; i + 1 < lines.size(); ++i) out += fmt::format("{}-{}\r\n", reply.code, lines[i]);
    if (enhanced == EnhancedCode::none()) {
        out += fmt::format("{} {}\r\n", reply.code, lines.back());
    } else {
        out += fmt::format("{} {}.{}.{} {}\r\n", reply.code, enhanced.klass, enhanced.subject,
                           enhanced.detail, lines.back());
    }
    return out;
}

}  // namespace vx::smtp
