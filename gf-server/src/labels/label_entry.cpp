/*
 * Tests a name by its bytes alone, without touching the disk: special names first, then
 * separators, then control characters.
 */
#include "labels/label_entry.hpp"

namespace gf::labels {

namespace {

// C0, DEL, and C1 (U+0080..U+009F, encoded C2 80..C2 9F).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // A C2 that ends the text is let through, and so is C2 A0, since A0 lies above 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            unsigned char n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

bool is_bare_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Refused at any position, so "a:b" fails just as "C:x" does.
    if (name.find_first_of("/\\:") != std::string_view::npos) return false;
    return !has_control_character(name);
}

}  // namespace gf::labels
