#pragma once
// Reads one code point at a time from text that may be ill-formed UTF-8.
#include <cstddef>
#include <string_view>

namespace gf::dork::detail {

struct Decoded {
    char32_t c;          // the code point, or invalid_code_point
    std::size_t length;  // bytes consumed, at least 1
};

// Stands for an ill-formed sequence; no word character or operator has it.
inline constexpr char32_t invalid_code_point = 0xFFFFFFFF;

Decoded decode_at(std::string_view text, std::size_t pos);

}  // namespace gf::dork::detail
