#pragma once
// Splits a tag query into tokens. Any byte string is accepted: characters that
// are neither word characters nor operators (ill-formed UTF-8 included) are
// dropped and only separate words.
#include "gf/dork/token.hpp"

#include <string_view>
#include <vector>

namespace gf::dork {

std::vector<DorkToken> tokenize(std::string_view query);

// ASCII letters and digits, ".", "/", ":", "_", and beyond ASCII every
// alphabetic or numeric (Nd, Nl, No) code point.
bool is_word_char(char32_t c);

}  // namespace gf::dork
