#pragma once
// The page templates and web assets compiled into the program. Names are
// relative to gf-server: "templates/base.html", "assets/style.css".
#include <string_view>
#include <vector>

namespace gf::pages {

struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
    // The asset as served (a script with its imports versioned), packed at
    // build time; empty for templates.
    std::string_view gzip{};
    std::string_view brotli{};
};

const std::vector<EmbeddedFile>& embedded_files();

// The asset version the packed forms were served under: when it is not the
// program's own (asset_version), they are of other bytes and go unused.
std::string_view packed_assets_version();

}  // namespace gf::pages
