#include "labels/utf8_repair.hpp"

#include <cstddef>

namespace gf::labels {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the
// length of the maximal subpart to replace.
std::size_t valid_length(const std::string& s, std::size_t i, std::size_t& bad) {
    auto at = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
    unsigned c = at(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        unsigned b = at(i + k);
        bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            bad = k;
            return 0;
        }
    }
    return n;
}

}  // namespace

void repair_utf8(std::string& text) {
    std::size_t i = 0;
    // Fast path: most label files are ASCII or valid UTF-8 from end to end.
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        std::size_t n = valid_length(text, i, bad);
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return;
    std::string out;
    out.reserve(text.size() + 16);
    out.append(text, 0, i);
    while (i < text.size()) {
        std::size_t bad = 0;
        std::size_t n = valid_length(text, i, bad);
        if (n) {
            out.append(text, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    text = std::move(out);
}

}  // namespace gf::labels
