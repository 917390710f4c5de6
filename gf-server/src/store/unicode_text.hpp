#pragma once
// How the catalog compares tags: trimmed of Unicode white space, then
// lower-cased in full.
#include "gf/base/white_space.hpp"

#include <string>
#include <string_view>

namespace gf::store {

// Full Unicode lower-case mapping (final sigma included).
std::string to_lower_unicode(std::string_view s);
// The same into `out`, reusing its buffer (ASCII text never reaches ICU).
void to_lower_unicode_into(std::string_view s, std::string& out);

// How every tag is stored and looked up: trimmed, then lower-cased.
inline std::string normalize_tag(std::string_view tag) { return to_lower_unicode(base::trim_white_space(tag)); }
inline void normalize_tag_into(std::string_view tag, std::string& out) { to_lower_unicode_into(base::trim_white_space(tag), out); }

}  // namespace gf::store
