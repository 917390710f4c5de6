/*
 * Tidies text for logs: trimming returns a view into the caller's buffer, which must outlive it,
 * while escaping builds a new string.
 */
#include "curator/worker/utf8.hpp"

#include "core/text.hpp"

#include <cstdio>

namespace gf::worker {
std::string_view trim_end_white_space(std::string_view text) {
    // trim_white_space cuts both ends; keep the leading part ourselves.
    std::string_view both = core::trim_white_space(text);
    if (both.empty()) return text.substr(0, 0);
    // For "  ab " the trimmed view starts at offset 2 with size 2, so the first 4 bytes are kept.
    std::size_t end = static_cast<std::size_t>(both.data() - text.data()) + both.size();
    return text.substr(0, end);
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 sequences whole.
        if (c == '\t' || (c >= 0x20 && c != 0x7F)) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace gf::worker
