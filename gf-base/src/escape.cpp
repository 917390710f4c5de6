/*
 * Each byte is judged alone: those with a short escape of their own are matched first, the other
 * controls take the numeric form, and bytes from 0x80 up pass through, which keeps UTF-8 sequences
 * whole.
 */
#include "gf/base/escape.hpp"

namespace gf::base {
namespace {

constexpr bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void append_code(std::string& out, unsigned char c) {
    constexpr char hex[] = "0123456789abcdef";
    out += "\\u{";
    if (c >= 0x10) out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
    out.push_back('}');
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (is_control(c)) append_code(out, c);
                else out.push_back(static_cast<char>(c));
        }
    }
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Tab is tested first because is_control also holds for it.
        if (c == '\t' || !is_control(c)) out.push_back(static_cast<char>(c));
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else append_code(out, c);
    }
    return out;
}

}  // namespace gf::base
