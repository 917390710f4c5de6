#include "core/safe_name.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>

namespace gf::core {

bool has_forbidden_name_char(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            unsigned char n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
        if (std::string_view("<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) return true;
    }
    return false;
}

std::optional<std::string> safe_name(std::string_view candidate) {
    std::string_view name = trim_white_space(candidate);
    if (name.empty() || name.size() > 128) return std::nullopt;
    if (name.find("..") != std::string_view::npos) return std::nullopt;
    if (name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
    if (name.front() == '.') return std::nullopt;
    if (has_forbidden_name_char(name)) return std::nullopt;

    std::string stem(name.substr(0, name.find('.')));
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    static constexpr std::array<std::string_view, 4> devices{"CON", "PRN", "AUX", "NUL"};
    if (std::find(devices.begin(), devices.end(), stem) != devices.end()) return std::nullopt;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
        return std::nullopt;
    return std::string(name);
}

}  // namespace gf::core
