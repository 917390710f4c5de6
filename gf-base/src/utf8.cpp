/*
 * Decodes, checks, repairs and encodes UTF-8. decode_utf8 alone judges what is well formed: the
 * prefix scan, the backward step and the repair all ask it, and both forward loops advance by the
 * length it reports. lossy_utf8 and repair_utf8 look for the valid prefix first, so a repaired
 * copy is built only when something is broken.
 */
#include "gf/base/utf8.hpp"

namespace gf::base {

Utf8Char decode_utf8(std::string_view s, std::size_t pos) {
    // A position past the end reads as 0x100, which no range test accepts, so a truncated sequence
    // ends like one with a bad byte.
    auto at = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
    const unsigned c = at(pos);
    if (c < 0x80) return {c, 1, true};
    std::size_t n;
    char32_t cp;
    // The second byte's range rules out overlong forms, surrogates and code
    // points past U+10FFFF; it is also where a maximal subpart may end early.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {replacement_character, 1, false};
    }
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned b = at(pos + k);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        // Only the k bytes that fitted are consumed; the byte that broke the sequence is decoded
        // afresh. E2 82 7A gives length 2, then z on its own.
        if (!ok) return {replacement_character, k, false};
        // For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, n, true};
}

std::size_t utf8_length_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        const auto c = static_cast<unsigned char>(s[end - len]);
        if ((c & 0xC0) != 0x80) {
            const auto d = decode_utf8(s, end - len);
            // The character must end exactly at end: before position 3 of C3 A9 A9 the lead is
            // found at len 3 but decodes to length 2, so the answer is 0.
            return d.valid && d.length == len ? len : 0;
        }
    }
    return 0;
}

std::size_t valid_utf8_prefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto d = decode_utf8(s, i);
        if (!d.valid) break;
        i += d.length;
    }
    return i;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

namespace {

std::string repaired_from(std::string_view s, std::size_t i) {
    std::string out;
    out.reserve(s.size() + 16);
    out.append(s.substr(0, i));
    while (i < s.size()) {
        const auto d = decode_utf8(s, i);
        if (d.valid) out.append(s.substr(i, d.length));
        else out.append("\xEF\xBF\xBD");
        i += d.length;
    }
    return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    if (valid == bytes.size()) return std::string(bytes);
    return repaired_from(bytes, valid);
}

void repair_utf8(std::string& text) {
    const std::size_t valid = valid_utf8_prefix(text);
    if (valid == text.size()) return;
    // The argument is a view into text, so the repaired copy has to be complete before the
    // assignment replaces those bytes.
    text = repaired_from(text, valid);
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace gf::base
