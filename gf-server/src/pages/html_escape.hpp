#pragma once
// The escaping of every value inserted into a page: the five characters that
// can end an attribute or open markup.
#include <string>
#include <string_view>

namespace gf::pages {

// "&", "<", ">", double quote and apostrophe become "&amp;", "&lt;", "&gt;",
// "&quot;" and "&#x27;"; everything else is copied unchanged.
std::string html_escape(std::string_view text);

}  // namespace gf::pages
