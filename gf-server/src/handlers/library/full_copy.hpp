#pragma once
// Where GET /full looks for an item's images: its cached copy (named by the
// last component of the stored path, checked) and its full-resolution copy in
// the cache's "full" folder (named by content hash, else by item id).
#include "store/items.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace gf::handlers {

struct FullCopyPaths {
    std::string ext;                                  // of the cached file's name; "jpg" when it has none
    std::optional<std::filesystem::path> cache_copy;  // none when the stored name is not a safe one
    std::string stem;                                 // "sha-{sha256}" or "id-{item_id}"
    std::filesystem::path full_dir;
    std::filesystem::path full_copy;  // full_dir / "{stem}.{ext}"
};

FullCopyPaths full_copy_paths(const std::filesystem::path& cache_dir, const store::ItemRow& row);

}  // namespace gf::handlers
