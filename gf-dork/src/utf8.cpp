#include "utf8.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace gf::dork::detail {

Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) return {byte, 1};
    // ICU's macros count in int32_t; a window of four bytes holds any sequence
    // (and any maximal ill-formed subpart), whatever the length of the text.
    const std::int32_t window = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - pos));
    const char* p = text.data() + pos;
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(p, i, window, c);
    if (c < 0) return {invalid_code_point, static_cast<std::size_t>(i)};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

}  // namespace gf::dork::detail
