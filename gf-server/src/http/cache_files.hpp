#pragma once
// Read-only file service over the image cache folder, mounted under /cache.
// Files are answered with ranges and conditional requests; folders only
// through their index.html; nothing outside the root is ever opened. Every
// answer is marked so that a browser never runs a downloaded file as a page
// of this origin.
#include "http/router.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace gf::http {

Service cache_service(std::filesystem::path root);

// The path below the root that `rest` ("/ab/cd.jpg", percent-encoded) names,
// or nothing when it is not UTF-8 or holds a parent, root or drive component.
std::optional<std::filesystem::path> cache_relative_path(std::string_view rest);

// The media type served for a file name.
std::string_view cache_media_type(std::string_view file_name);

}  // namespace gf::http
