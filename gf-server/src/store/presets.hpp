#pragma once
// Named run configurations, kept in the catalog so every device sees them.
#include "store/catalog_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gf::store {

class Catalog;

struct Preset {
    std::string name;
    std::string mode;
    std::string config_json;
};

// Most recently saved first.
CatalogResult<std::vector<Preset>> list_presets(Catalog& catalog);
// The name is trimmed; mode and configuration are stored as given.
CatalogResult<std::int64_t> save_preset(Catalog& catalog, std::string_view name, std::string_view mode,
                                        std::string_view config_json);
CatalogResult<std::int64_t> delete_preset(Catalog& catalog, std::string_view name);

}  // namespace gf::store
