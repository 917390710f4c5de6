#pragma once
// Builders of long queries for the limit and expansion cases.
#include <string>
#include <string_view>

namespace gf::dork::testing {

// "(x0|y0) (x1|y1) ...": 2^groups branches.
inline std::string or_groups(std::size_t groups) {
    std::string out;
    for (std::size_t i = 0; i < groups; ++i) {
        const std::string n = std::to_string(i);
        out += "(x";
        out += n;
        out += "|y";
        out += n;
        out += ") ";
    }
    return out;
}

// "w0 w1 w2 ..." and the like: distinct numbered words, each followed by `separator`.
inline std::string numbered(std::string_view prefix, int count, std::string_view separator) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += prefix;
        out += std::to_string(i);
        out += separator;
    }
    return out;
}

}  // namespace gf::dork::testing
