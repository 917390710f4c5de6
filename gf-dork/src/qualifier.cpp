/*
 * Tells search settings from plain tags by a fixed list of prefixes; the parser makes a Qualifier
 * of each word that matches.
 */
#include "gf/dork/qualifier.hpp"

#include <array>

namespace gf::dork {

bool is_qualifier_tag(std::string_view word) {
    static constexpr std::array<std::string_view, 6> prefixes = {"text:",   "sort:",  "match:",
                                                                 "minfav:", "since:", "until:"};
    for (const auto prefix : prefixes) {
        if (word.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace gf::dork
