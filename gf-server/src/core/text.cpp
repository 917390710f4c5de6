/*
 * Handles UTF-8 in two ways: decode yields code points for validation and trimming, while
 * valid_len and broken_len only measure sequences for lossy_utf8. Callers cut the measured length
 * off the text and go on with the rest. decode and valid_len accept the same sequences by
 * different tests, so a change to one has to be matched in the other.
 */
#include "core/text.hpp"

#include <string>

#include <optional>

namespace gf::core {
namespace {

// Decodes one character at the front; nullopt for a malformed sequence.
std::optional<std::pair<char32_t, size_t>> decode(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads the first byte unchecked, so the text must not be empty; the callers see to that.
    unsigned char c = b(0);
    if (c < 0x80) return std::pair{char32_t(c), size_t(1)};
    size_t len;
    char32_t cp;
    // C0 and C1 could only start overlong forms, and bytes above F4 would lead past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return std::nullopt;
    if (s.size() < len) return std::nullopt;
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return std::nullopt;
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 would decode to 0), values past U+10FFFF and surrogates.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return std::pair{cp, len};
}

// Length of the character that ends at `end` (exclusive), 0 when malformed.
size_t last_char_len(std::string_view s) {
    // Steps back over continuation bytes to the nearest byte that is not one.
    for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        unsigned char c = static_cast<unsigned char>(s[s.size() - len]);
        if ((c & 0xC0) != 0x80) {
            auto d = decode(s.substr(s.size() - len));
            // The character must reach exactly to the end: for C3 A9 80 the lead byte is three
            // back but decodes to two bytes, so the result is 0.
            return d && d->second == len ? len : 0;
        }
    }
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        auto d = decode(text);
        if (!d) return false;
        text.remove_prefix(d->second);
    }
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto d = decode(text);
        // A malformed front stops this loop only; the end is still trimmed.
        if (!d || !is_white_space(d->first)) break;
        text.remove_prefix(d->second);
    }
    while (!text.empty()) {
        size_t len = last_char_len(text);
        if (len == 0) break;
        auto d = decode(text.substr(text.size() - len));
        // d holds a value here, since last_char_len has just decoded the same bytes.
        if (!is_white_space(d->first)) break;
        text.remove_suffix(len);
    }
    return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

namespace {


// Length of a valid sequence at the front, 0 when the first byte starts none.
std::size_t valid_len(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t len;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    else return 0;
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((b(i) & 0xC0) != 0x80) return 0;
    unsigned char c1 = b(1);
    // The second byte alone settles the range: E0 80 would be overlong, ED A0 starts a surrogate
    // and F4 90 would be 0x110000.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return len;
}

// Bytes of a broken sequence that count as one replacement (the longest
// prefix that could still have become valid).
std::size_t broken_len(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    std::size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
    std::size_t n = 1;
    while (n < len && n < s.size()) {
        unsigned char x = b(n);
        unsigned char lo = 0x80, hi = 0xBF;
        if (n == 1) {
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // E2 82 followed by "A" counts as two broken bytes and keeps the "A"; ED A0 80 stops after
        // one byte, so it becomes three replacements.
        if (x < lo || x > hi) break;
        ++n;
    }
    return n;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess: one broken byte turns into three.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = valid_len(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, n));
        } else {
            n = broken_len(bytes);
            // U+FFFD, the replacement character.
            out.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(n);
    }
    return out;
}


}  // namespace gf::core
