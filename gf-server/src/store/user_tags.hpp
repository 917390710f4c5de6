#pragma once
#include "store/catalog_error.hpp"

#include <cstdint>
#include <string_view>

namespace gf::store {

class Catalog;

// Adds or removes the item's tag of kind "user" (trimmed, lower-cased); the
// same word under another kind is never touched. Gives the rows changed.
CatalogResult<std::int64_t> set_user_tag(Catalog& catalog, std::int64_t item_id, std::string_view tag, bool remove);

}  // namespace gf::store
