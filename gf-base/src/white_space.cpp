/*
 * Trims white space from either end of a view one decoded character at a time, stopping at bytes
 * that are not valid UTF-8, and returns subviews that live only as long as the caller's bytes.
 */
#include "gf/base/white_space.hpp"

#include "gf/base/utf8.hpp"

namespace gf::base {

std::string_view trim_start_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto d = decode_utf8(text, start);
        if (!d.valid || !is_white_space(d.code)) break;
        start += d.length;
    }
    return text.substr(start);
}

std::string_view trim_end_white_space(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t len = utf8_length_before(text, end);
        // A length of 0 means no valid character ends here, so the bytes stay.
        if (len == 0 || !is_white_space(decode_utf8(text, end - len).code)) break;
        end -= len;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_end_white_space(trim_start_white_space(text)); }

bool is_blank(std::string_view text) { return trim_start_white_space(text).empty(); }

}  // namespace gf::base
