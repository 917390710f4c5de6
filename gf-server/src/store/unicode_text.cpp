/*
 * Lower-cases UTF-8 text, with byte arithmetic when it is pure ASCII and through ICU otherwise.
 */
#include "store/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace gf::store {

void to_lower_unicode_into(std::string_view s, std::string& out) {
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    // toUTF8String appends, so out must start empty; for the same reason s must not view out's own
    // buffer.
    out.clear();
    if (ascii) {
        out.assign(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
}

std::string to_lower_unicode(std::string_view s) {
    std::string out;
    to_lower_unicode_into(s, out);
    return out;
}

}  // namespace gf::store
