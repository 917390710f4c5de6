#pragma once
#include <string>
#include <string_view>

namespace gf::dork {

// Full Unicode lower-casing (final sigma included), then one leading "tag:"
// removed unless nothing would be left.
std::string normalize_word(std::string_view word);

}  // namespace gf::dork
