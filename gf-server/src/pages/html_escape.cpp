/*
 * Escapes in one pass, so the ampersands it writes are not escaped again; text escaped beforehand
 * is.
 */
#include "pages/html_escape.hpp"

namespace gf::pages {

std::string html_escape(std::string_view text) {
    std::string out;
    // A first guess at the size: 80 bytes reserve 90.
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace gf::pages
