#include "curator/worker/utf8.hpp"

#include "core/text.hpp"

#include <cstdio>

namespace gf::worker {
namespace {

// Length of a valid sequence at the front, 0 when the first byte starts none.
std::size_t valid_len(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t len;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    else return 0;
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((b(i) & 0xC0) != 0x80) return 0;
    unsigned char c1 = b(1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return len;
}

// Bytes of a broken sequence that count as one replacement (the longest
// prefix that could still have become valid).
std::size_t broken_len(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    std::size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
    std::size_t n = 1;
    while (n < len && n < s.size()) {
        unsigned char x = b(n);
        unsigned char lo = 0x80, hi = 0xBF;
        if (n == 1) {
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (x < lo || x > hi) break;
        ++n;
    }
    return n;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = valid_len(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, n));
        } else {
            n = broken_len(bytes);
            out.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::string_view trim_end_white_space(std::string_view text) {
    // trim_white_space cuts both ends; keep the leading part ourselves.
    std::string_view both = core::trim_white_space(text);
    if (both.empty()) return text.substr(0, 0);
    std::size_t end = static_cast<std::size_t>(both.data() - text.data()) + both.size();
    return text.substr(0, end);
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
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
