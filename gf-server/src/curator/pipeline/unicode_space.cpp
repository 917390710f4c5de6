#include "curator/pipeline/unicode_space.hpp"

#include "core/text.hpp"

namespace gf::curator {

namespace {

// Length of the sequence at i and its code point; a bad byte stands alone.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        cp = 0xFFFD;
        return 1;
    }
    char32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 2) {
            cp = 0xFFFD;
            return 1;
        }
        v = (v << 6) | (c & 0x3F);
    }
    cp = v;
    return len;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) >> 6) == 2; }

}  // namespace

std::string_view trim_unicode_space(std::string_view text) { return core::trim_white_space(text); }

std::vector<std::string_view> split_unicode_words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        char32_t cp;
        const auto n = decode(s, i, cp);
        if (core::is_white_space(cp)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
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
