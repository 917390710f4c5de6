/*
 * Keeps fields in one vector in the order they were added and finds them by a linear scan through
 * iequals. What find and find_all return points into that vector, so it must not be used after the
 * fields change.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace gf::http {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        // Differing bytes match only as the two cases of one letter.
        const char x = static_cast<char>(a[i] | 0x20);
        // The letter check matters because '@' and '`' also differ only in bit 0x20.
        if (x != static_cast<char>(b[i] | 0x20) || x < 'a' || x > 'z') return false;
    }
    return true;
}

const std::string* Headers::find(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (iequals(n, name)) return &v;
    return nullptr;
}

std::vector<std::string_view> Headers::find_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_)
        if (iequals(n, name)) out.emplace_back(v);
    return out;
}

void Headers::reserve(std::size_t n) { fields_.reserve(n); }

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
    // Erasing comes first, while name still holds its text; the new field goes last, not into the
    // old place.
    erase(name);
    add(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

}  // namespace gf::http
