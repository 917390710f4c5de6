/*
 * Decodes percent escapes byte by byte; the form variant builds on it and also repairs the result
 * to valid UTF-8.
 */
#include "http/url_decode.hpp"

#include "gf/base/utf8.hpp"

#include <cstdint>

namespace gf::http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied unchanged.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string form_component_decode(std::string_view s) {
    // Replaced before decoding, so that an escaped plus survives: "a+b%2Bc" gives "a b+c".
    std::string plus(s);
    for (char& c : plus)
        if (c == '+') c = ' ';
    return base::lossy_utf8(percent_decode(plus));
}

}  // namespace gf::http
