#pragma once
#include <string_view>

namespace gf::dork {

// True for words starting "text:", "sort:", "match:", "minfav:", "since:" or
// "until:" (byte-wise; the words reaching it are already lower case). The
// prefix alone counts.
bool is_qualifier_tag(std::string_view word);

}  // namespace gf::dork
