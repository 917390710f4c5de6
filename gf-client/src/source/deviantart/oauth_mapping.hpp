#pragma once
#include <string>
#include <string_view>

namespace gf::client::oauth {

// The image types the pipeline decodes; "jpg" when the URL shows none.
// Empty when the URL names another type.
std::string image_ext(std::string_view url);

// Site tag as matched: trimmed of Unicode white space, fully lower-cased.
std::string normalize_tag(std::string_view tag);

std::size_t code_points(std::string_view utf8);

}  // namespace gf::client::oauth
