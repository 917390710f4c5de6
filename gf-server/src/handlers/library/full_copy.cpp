#include "handlers/library/full_copy.hpp"

#include "handlers/library/links.hpp"

namespace gf::handlers {

FullCopyPaths full_copy_paths(const std::filesystem::path& cache_dir, const store::ItemRow& row) {
    FullCopyPaths p;
    auto name = cached_file_name(row.local_path);
    p.ext = "jpg";
    if (name) {
        auto dot = name->rfind('.');
        if (dot != std::string::npos && dot != 0) p.ext = name->substr(dot + 1);
        p.cache_copy = cache_dir / *name;
    }
    p.stem = row.sha256 && !row.sha256->empty() ? "sha-" + *row.sha256 : "id-" + std::to_string(row.item_id);
    p.full_dir = cache_dir / "full";
    p.full_copy = p.full_dir / (p.stem + "." + p.ext);
    return p;
}

}  // namespace gf::handlers
