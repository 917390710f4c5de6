#pragma once
// The few Unicode text cuts the rule and the record step make.
#include <string>
#include <string_view>
#include <vector>

namespace gf::curator {

// Runs of characters that are not Unicode white space.
std::vector<std::string_view> split_unicode_words(std::string_view text);
// Number of Unicode scalar values (invalid bytes count one each).
std::size_t scalar_count(std::string_view text);
// The last n scalar values.
std::string_view last_scalars(std::string_view text, std::size_t n);

}  // namespace gf::curator
