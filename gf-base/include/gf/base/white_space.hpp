#pragma once
// White space by the Unicode White_Space property: tags, names and settings
// are typed by people and pasted from web pages, so a no-break or
// ideographic space must trim like an ASCII blank.
#include <string_view>

namespace gf::base {

// Tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Trimming stops at the first ill-formed byte from either end: it is never
// white space.
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

bool is_blank(std::string_view text);

}  // namespace gf::base
