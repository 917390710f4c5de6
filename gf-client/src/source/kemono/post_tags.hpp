#pragma once
#include "records.hpp"

#include <set>
#include <string>

namespace gf::client::kemono {

// Markup removed, the five entities replaced, cut to 1200 characters.
std::string clean_content(std::string_view content);
// Words of service, title, text and file names after the word filter, plus the post's own tags.
std::set<std::string> post_tag_set(const Post& post);

}  // namespace gf::client::kemono
