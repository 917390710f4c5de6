/*
 * Turns free text into a folder name character by character: the text is first made valid UTF-8,
 * then each character is either copied with its original bytes or replaced.
 */
#include "handlers/curator/concept_slug.hpp"

#include "gf/base/utf8.hpp"
#include "http/url_decode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace gf::handlers {

namespace {

bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string concept_slug(std::string_view text) {
    if (text.empty()) return "concept";
    std::string valid = base::lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    const char* s = valid.data();
    std::int32_t len = static_cast<std::int32_t>(valid.size());
    std::int32_t i = 0;
    while (i < len) {
        std::int32_t start = i;
        UChar32 c = 0;
        // Moves i past one whole character, so a multi-byte one is kept whole or becomes a single
        // underscore: "é-1 a" gives "é_1_a".
        U8_NEXT(s, i, len, c);
        if (c >= 0 && is_alphanumeric(c)) out.append(s + start, static_cast<std::size_t>(i - start));
        else out.push_back('_');
    }
    return out;
}

}  // namespace gf::handlers
