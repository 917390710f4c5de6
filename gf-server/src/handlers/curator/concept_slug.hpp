#pragma once
// The folder-safe form of an export concept name.
#include <string>
#include <string_view>

namespace gf::handlers {

// Letters and digits of any script kept, every other character one "_";
// an empty text gives "concept".
std::string concept_slug(std::string_view text);

}  // namespace gf::handlers
