#pragma once
// UTF-8 checks and trimming by the Unicode White_Space set, shared by the
// settings readers and the name checks.
#include <string>
#include <string_view>

namespace gf::core {

bool is_valid_utf8(std::string_view text);

// Every ill-formed sequence (its longest hopeful prefix) becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Removes white space at both ends; text that is not valid UTF-8 is trimmed of
// ASCII white space only.
std::string_view trim_white_space(std::string_view text);

bool is_blank(std::string_view text);

}  // namespace gf::core
