/*
 * Cuts UTF-8 text at character boundaries, returning views into the caller's buffer that are valid
 * only as long as it is. Word splitting and counting walk forward through decode; last_scalars
 * walks back over continuation bytes.
 */
#include "curator/pipeline/unicode_space.hpp"

#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"

namespace gf::curator {

namespace {

// Length of the character at i and its code point; an ill-formed byte
// stands alone.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto d = base::decode_utf8(s, i);
    cp = d.code;
    // Stepping one byte over ill-formed input keeps both forward loops moving.
    return d.valid ? d.length : 1;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) >> 6) == 2; }

}  // namespace

std::vector<std::string_view> split_unicode_words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        char32_t cp;
        const auto n = decode(s, i, cp);
        if (base::is_white_space(cp)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    // The last word has no white space after it to close it.
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        i += decode(s, i, cp);
        ++n;
    }
    return n;
}

// For "aé" and n = 1, i goes from 3 to 2, a continuation byte, then to 1, giving "é".
std::string_view last_scalars(std::string_view s, std::size_t n) {
    std::size_t i = s.size();
    while (n > 0 && i > 0) {
        --i;
        while (i > 0 && is_continuation(s[i])) --i;
        --n;
    }
    return s.substr(i);
}

}  // namespace gf::curator
