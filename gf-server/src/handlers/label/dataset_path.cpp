/*
 * Turns a dataset name into a folder path, refusing names that fail safe_name or lead outside;
 * paths are compared as text, so neither has to exist.
 */
#include "handlers/label/dataset_path.hpp"

#include "core/safe_name.hpp"

#include <algorithm>

namespace gf::handlers {

namespace fs = std::filesystem;

// For the base /d, /d/x is inside, while /d itself and /data/x are not.
bool path_is_inside(const fs::path& base, const fs::path& candidate) {
    // A trailing separator leaves an empty last component; it names no folder.
    auto normal = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        return !n.empty() && n.filename().empty() ? n.parent_path() : n;
    };
    fs::path b = normal(base);
    fs::path c = normal(candidate);
    auto bi = b.begin(), ci = c.begin();
    for (; bi != b.end(); ++bi, ++ci)
        if (ci == c.end() || *bi != *ci) return false;
    // Normalizing keeps a leading ".." of a relative path: with the base "..", the candidate
    // "../../x" matches at first and is refused here.
    return ci != c.end() && std::none_of(ci, c.end(), [](const fs::path& part) { return part == ".."; });
}

std::optional<fs::path> dataset_folder(const fs::path& datasets_dir, std::string_view name) {
    auto safe = core::safe_name(name);
    if (!safe) return std::nullopt;
    fs::path joined = datasets_dir / *safe;
    if (!path_is_inside(datasets_dir, joined)) return std::nullopt;
    return joined;
}

}  // namespace gf::handlers
