#pragma once
// The request path and file name readers of the cache file service, apart
// from the service so they can be used without the server.
#include <filesystem>
#include <optional>
#include <string_view>

namespace gf::http {

// The path below the root that `rest` ("/ab/cd.jpg", percent-encoded) names,
// or nothing when it is not UTF-8 or holds a parent, root or drive component.
std::optional<std::filesystem::path> cache_relative_path(std::string_view rest);

// The media type served for a file name.
std::string_view cache_media_type(std::string_view file_name);

}  // namespace gf::http
