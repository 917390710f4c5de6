#pragma once
// Unicode-aware trimming shared by the catalog and the label store: tags, preset
// names and labelled file names are typed by people and pasted from web pages,
// so a no-break or ideographic space must trim like an ASCII blank.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gf::store {

// The White_Space property of the Unicode character database.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace detail {

// Decodes the well-formed UTF-8 character starting at `i`; an ill-formed
// sequence decodes as U+FFFD with length 1, which never counts as white space.
inline char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    len = 1;
    if (c < 0x80) return c;
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0xFFFD;
    char32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    len = n;
    return cp;
}

}  // namespace detail

inline std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t len = 1;
        if (!is_white_space(detail::decode_at(s, start, len))) break;
        start += len;
    }
    std::size_t end = s.size();
    while (end > start) {
        std::size_t lead = end - 1;
        while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
        std::size_t len = 1;
        char32_t c = detail::decode_at(s, lead, len);
        if (lead + len != end || !is_white_space(c)) break;
        end = lead;
    }
    return s.substr(start, end - start);
}

inline bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// Full Unicode lower-case mapping (final sigma included).
std::string to_lower_unicode(std::string_view s);
// The same into `out`, reusing its buffer (ASCII text never reaches ICU).
void to_lower_unicode_into(std::string_view s, std::string& out);

// How every tag is stored and looked up: trimmed, then lower-cased.
inline std::string normalize_tag(std::string_view tag) { return to_lower_unicode(trim_white_space(tag)); }
inline void normalize_tag_into(std::string_view tag, std::string& out) { to_lower_unicode_into(trim_white_space(tag), out); }

}  // namespace gf::store
