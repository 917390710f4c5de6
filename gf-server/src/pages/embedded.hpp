#pragma once
// The page templates and web assets compiled into the program. Names are
// relative to gf-server: "templates/base.html", "assets/style.css".
#include <string_view>
#include <vector>

namespace gf::pages {

struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
    // The bytes gzipped at build time (assets only; empty for templates).
    std::string_view gzip{};
};

const std::vector<EmbeddedFile>& embedded_files();

}  // namespace gf::pages
