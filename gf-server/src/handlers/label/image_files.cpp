#include "handlers/label/image_files.hpp"

#include "gf/base/utf8.hpp"

#include <algorithm>

namespace gf::handlers {

namespace fs = std::filesystem;

bool is_image_file_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(image_extensions.begin(), image_extensions.end(), ext) != image_extensions.end();
}

std::vector<std::string> scan_image_files(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        if (it->symlink_status(kind_ec).type() != fs::file_type::regular || kind_ec) continue;
        std::string name = it->path().filename().native();
        if (!base::is_valid_utf8(name) || !is_image_file_name(name)) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace gf::handlers
