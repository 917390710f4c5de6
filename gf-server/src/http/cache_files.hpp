#pragma once
// Read-only file service over the image cache folder, mounted under /cache.
// Files are answered with ranges and conditional requests; folders only
// through their index.html; nothing outside the root is ever opened. Every
// answer is marked so that a browser never runs a downloaded file as a page
// of this origin.
#include "http/cache_path.hpp"
#include "http/router.hpp"

#include <filesystem>

namespace gf::http {

Service cache_service(std::filesystem::path root);

}  // namespace gf::http
