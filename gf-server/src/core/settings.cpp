/*
 * Treats a blank variable like an absent one, while a padded value keeps its padding.
 */
#include "core/settings.hpp"

#include "core/environment.hpp"
#include "gf/base/white_space.hpp"

namespace gf::core {

std::string env_or(const char* name, std::string_view fallback) {
    auto v = env_text(name);
    if (!v || base::is_blank(*v)) return std::string(fallback);
    return std::move(*v);
}

}  // namespace gf::core
