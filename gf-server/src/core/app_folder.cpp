/*
 * Tries the candidates for the app folder from the most explicit to the weakest and takes the
 * first that fits. File system errors are not thrown: they count as no match or lead to a
 * fallback.
 */
#include "core/app_folder.hpp"

namespace gf::core {
namespace {

std::optional<std::filesystem::file_type> kind(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) return std::nullopt;
    return st.type();
}

}  // namespace

bool looks_like_install(const std::filesystem::path& folder) {
    using std::filesystem::file_type;
    if (kind(folder / "py") == file_type::directory) return true;
    for (const char* name : {"config.env", ".env"}) {
        auto k = kind(folder / name);
        // A folder named .env, as Python virtual environments often are, does not mark an install.
        if (k && *k != file_type::directory) return true;
    }
    return false;
}

std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    return ec ? p : c;
}

std::filesystem::path choose_app_folder(const std::optional<std::string>& gf_home,
                                        const std::optional<std::filesystem::path>& executable) {
    if (gf_home && !gf_home->empty()) return std::filesystem::path(*gf_home);
    if (executable) {
        // Links are resolved first: a link /usr/local/bin/x to /opt/app/x makes /opt/app the
        // candidate.
        auto parent = canonical_or_same(*executable).parent_path();
        if (!parent.empty() && looks_like_install(parent)) return parent;
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) return cwd;
    // Reached when even the working directory cannot be read, for example because it was deleted.
    return ".";
}

}  // namespace gf::core
