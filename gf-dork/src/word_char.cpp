/*
 * Decides which code points may form words: a fixed ASCII set, and beyond it ICU's alphabetic
 * property or number categories.
 */
#include "gf/dork/lexer.hpp"

#include <unicode/uchar.h>

namespace gf::dork {

bool is_word_char(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '/' || c == ':' || c == '_';
    }
    // Also stops invalid_code_point before the cast to a signed type.
    if (c > 0x10FFFF) return false;
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    return (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

}  // namespace gf::dork
