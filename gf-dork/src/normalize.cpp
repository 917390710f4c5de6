/*
 * Brings a word to the form in which it is compared: lower case first, then the prefix cut, so
 * "TAG:Cat" becomes "cat". Plain ASCII is handled by hand and the rest goes through ICU.
 */
#include "gf/dork/normalize.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <algorithm>
#include <cstdint>

namespace gf::dork {
namespace {

constexpr std::string_view tag_prefix = "tag:";

bool is_ascii(std::string_view text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as ASCII without the
    // cast.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower_case(std::string_view word) {
    if (is_ascii(word)) {
        std::string out(word);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // The root locale: full mappings and the final-sigma rule, but no Turkish
    // or Lithuanian special cases.
    if (word.size() > INT32_MAX) return std::string(word);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(word.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(word.data(), static_cast<int32_t>(word.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) return std::string(word);
    return out;
}

}  // namespace

std::string normalize_word(std::string_view word) {
    std::string lower = lower_case(word);
    // The strict comparison keeps a bare "tag:" whole, so a word never becomes empty here.
    if (lower.size() > tag_prefix.size() && lower.starts_with(tag_prefix)) lower.erase(0, tag_prefix.size());
    return lower;
}

}  // namespace gf::dork
