/*
 * Accepts or refuses a name, never repairs it: apart from trimming, safe_name returns the text
 * unchanged or nothing. The byte scan in has_forbidden_name_char is one of its checks and can be
 * used alone.
 */
#include "core/safe_name.hpp"

#include "gf/base/white_space.hpp"

#include <algorithm>
#include <array>

namespace gf::core {

namespace {

// One look-up per byte: the file-name check runs for every row of a library page.
constexpr std::array<bool, 256> forbidden_bytes = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t[0x7F] = true;
    for (unsigned char c : std::string_view("<>\"|?*")) t[c] = true;
    return t;
}();

}  // namespace

bool has_forbidden_name_char(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (forbidden_bytes[c]) return true;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            // C2 85 is refused while C2 A0, the no-break space, passes. A lone C2 at the end also
            // passes, as this scan does not check that the text is valid UTF-8.
            unsigned char n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

std::optional<std::string> safe_name(std::string_view candidate) {
    // Trimmed first, so the later checks see the text that is returned: " .x" is refused for its
    // dot. The limit of 128 counts bytes, not characters.
    std::string_view name = base::trim_white_space(candidate);
    if (name.empty() || name.size() > 128) return std::nullopt;
    if (name.find("..") != std::string_view::npos) return std::nullopt;
    if (name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
    if (name.front() == '.') return std::nullopt;
    if (has_forbidden_name_char(name)) return std::nullopt;

    // Device names are three or four letters long; no other stem can be one.
    std::string_view raw_stem = name.substr(0, name.find('.'));
    // The stem ends at the first dot, so "con.tar.gz" is refused as CON, whatever its case.
    if (raw_stem.size() == 3 || raw_stem.size() == 4) {
        std::string stem(raw_stem);
        std::transform(stem.begin(), stem.end(), stem.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
        static constexpr std::array<std::string_view, 4> devices{"CON", "PRN", "AUX", "NUL"};
        if (std::find(devices.begin(), devices.end(), stem) != devices.end()) return std::nullopt;
        // COM1 to COM9 are refused; COM0 passes, and so does COM10, whose stem has five letters.
        if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
            stem[3] <= '9')
            return std::nullopt;
    }
    return std::string(name);
}

}  // namespace gf::core
