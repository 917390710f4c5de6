/*
 * Repairs the encoding first, then trims the text in place.
 */
#include "train/line_text.hpp"

#include "gf/base/utf8.hpp"

namespace gf::train {

std::string train_line_text(std::string_view bytes) {
    std::string text = base::lossy_utf8(bytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Runs after the trim, so "10%\r20%\r\n" gives "20%", not an empty text.
    if (auto cr = text.rfind('\r'); cr != std::string::npos) text.erase(0, cr + 1);
    return text;
}

}  // namespace gf::train
