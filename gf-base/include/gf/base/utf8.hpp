#pragma once
// UTF-8 as the Unicode standard defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF. Two ways to meet ill-formed bytes, chosen by the
// caller: refuse them (is_valid_utf8, for input that must be text) or repair
// them (lossy_utf8, for bytes that are only shown), each maximal ill-formed
// subpart becoming one U+FFFD as browsers and ICU do.
#include <cstddef>
#include <string>
#include <string_view>

namespace gf::base {

inline constexpr char32_t replacement_character = 0xFFFD;

struct Utf8Char {
    char32_t code;       // the code point; U+FFFD when not valid
    std::size_t length;  // bytes taken, at least 1: the sequence, or the maximal ill-formed subpart
    bool valid;
};

// The character starting at byte `pos` (< text.size()).
Utf8Char decode_utf8(std::string_view text, std::size_t pos);

// Length of the well-formed character that ends just before `end`, 0 when
// the bytes there are not one.
std::size_t utf8_length_before(std::string_view text, std::size_t end);

bool is_valid_utf8(std::string_view text);

// Length of the longest valid prefix.
std::size_t valid_utf8_prefix(std::string_view text);

std::string lossy_utf8(std::string_view bytes);

// lossy_utf8 in place; valid text is left untouched and costs one scan.
void repair_utf8(std::string& text);

void append_utf8(std::string& out, char32_t code);

}  // namespace gf::base
