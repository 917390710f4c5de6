#pragma once
// Boost.JSON's own conversion of a number can be a unit in the last place off
// for long digit runs; every reader that keeps a double reads its text again.
#include <charconv>
#include <string_view>

namespace gf::core {

// The double nearest to `text`, or `parsed` where the text is out of range
// (the parser's infinity or its underflow towards zero stays).
inline double nearest_double(std::string_view text, double parsed) {
    double exact = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), exact).ec == std::errc{}) return exact;
    return parsed;
}

}  // namespace gf::core
