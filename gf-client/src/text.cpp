/*
 * Text helpers for cutting, splitting, lowering, trimming and encoding UTF-8. decode pairs code
 * points with their byte ranges, which lets truncate_chars and text_words count characters yet
 * slice the bytes without splitting one. Unicode rules come from ICU, while the two encoders work
 * byte by byte and share one hex table.
 */
#include "gf/client/text.hpp"

#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

namespace gf::client {

namespace {

// Code points of valid UTF-8; an invalid byte decodes as a negative value.
struct CodePoint {
    UChar32 c;
    // Byte offsets into the decoded text, with end exclusive.
    std::size_t begin, end;
};

std::vector<CodePoint> decode(std::string_view s) {
    std::vector<CodePoint> out;
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        // Moves i past the sequence just read, by at least one byte even when it is invalid, so
        // the loop ends.
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
        out.push_back({c, std::size_t(start), std::size_t(i)});
    }
    return out;
}

// Letters, digits, other numeric characters such as "²" and the underscore count; an apostrophe
// does not, so "don't" splits into "don" and "t".
bool is_word_char(UChar32 c) {
    if (c < 0) return false;
    if (c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Covers kana, its half-width forms and the main ideograph blocks. Hangul is outside these ranges,
// so Korean words are kept whole.
bool is_cjk(UChar32 c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F);
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t limit) {
    if (limit == 0) return {};
    std::size_t count = 0;
    for (auto& cp : decode(text)) {
        // Reached only when a character follows the limit, so a text of exactly that length comes
        // back whole. "héllo" cut to 2 gives "hé", which is three bytes.
        if (count == limit) return std::string(text.substr(0, cp.begin));
        ++count;
    }
    return std::string(text);
}

std::optional<std::string> extension_from_url(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    if (auto slash = url.rfind('/'); slash != std::string_view::npos) url = url.substr(slash + 1);
    auto dot = url.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto ext = url.substr(dot + 1);
    if (ext.empty() || ext.size() > 5) return std::nullopt;
    std::string out;
    for (char ch : ext) {
        auto u = static_cast<unsigned char>(ch);
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) return std::nullopt;
        out.push_back(static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u));
    }
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The root locale keeps the result independent of the machine: under Turkish rules "I" would
// become a dotless "ı".
std::string lower_unicode(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// "Blue 東京タワー" yields "blue", the whole Japanese run, its pairs (東京, 京タ, タワ, ワー) and its triples
// (東京タ, 京タワ, タワー). The set drops duplicates.
std::set<std::string> text_words(std::string_view text) {
    std::set<std::string> out;
    auto cps = decode(text);
    std::size_t i = 0;
    while (i < cps.size()) {
        if (!is_word_char(cps[i].c)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < cps.size() && is_word_char(cps[j].c)) ++j;
        auto word = lower_unicode(text.substr(cps[i].begin, cps[j - 1].end - cps[i].begin));
        // Decoded again because lowering can change the number of characters and bytes, which
        // makes the old offsets useless.
        auto w = decode(word);
        // A longer word is left out itself, but its CJK pieces are still added below.
        if (w.size() >= 2 && w.size() <= 32) out.insert(word);
        bool any_cjk = false;
        for (auto& cp : w) any_cjk = any_cjk || is_cjk(cp.c);
        if (any_cjk) {
            // CJK text has no spaces between words, so short windows let part of a run match.
            for (std::size_t n : {std::size_t(2), std::size_t(3)}) {
                for (std::size_t k = 0; k + n <= w.size(); ++k) {
                    bool has = false;
                    for (std::size_t m = k; m < k + n; ++m) has = has || is_cjk(w[m].c);
                    // One CJK character is enough: "ab東" adds "b東" and "ab東" but not "ab".
                    if (has) out.insert(word.substr(w[k].begin, w[k + n - 1].end - w[k].begin));
                }
            }
        }
        i = j;
    }
    return out;
}

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
bool unreserved(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
}  // namespace

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    // Runs of unreserved bytes (most names are one) are copied whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (unreserved(c)) continue;
        // Flushes the unreserved bytes since the last escape; between two adjacent escapes this is
        // empty.
        out.append(text.data() + run, i - run);
        run = i + 1;
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    out.append(text.data() + run, text.size() - run);
    // Dots are unreserved and pass the loop, but as a whole path segment "." or ".." would be read
    // as a step in the path.
    if (out == ".") return "%2E";
    if (out == "..") return "%2E%2E";
    return out;
}

// Unlike percent_encode, this writes a space as "+", keeps "*" and escapes "~": "a b~" becomes
// "a+b%7E".
std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string_view trim_start_unicode(std::string_view text) { return base::trim_start_white_space(text); }

std::string trim_unicode(std::string_view text) { return std::string(base::trim_white_space(text)); }

// Invalid bytes are replaced before the cut, so the limit counts the characters actually shown.
std::string upstream_preview(std::string_view text) { return truncate_chars(base::lossy_utf8(text), kPreviewChars); }


}  // namespace gf::client
