#pragma once
// The request path and file name readers of the cache file service, apart
// from the service so they can be used without the server.
#include "core/regular_file.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace gf::http {

// The path below the root that `rest` ("/ab/cd.jpg", percent-encoded) names,
// or nothing when it is not UTF-8 or holds a parent, root or drive component.
std::optional<std::filesystem::path> cache_relative_path(std::string_view rest);

// The largest file the cache serves or hands to an export: far above any
// image a source sends, far below what would fill a disk when copied.
inline constexpr std::uint64_t max_cache_file_bytes = std::uint64_t{1} << 30;

// A file of the cache folder, by a path below `root` or an absolute path
// that lies inside it: only a regular file, reached without any link below
// the root (a link planted in the cache could point at the keys or outside
// the app). Errors as core::open_regular_beneath; ENOENT for a path outside.
std::expected<core::RegularFile, int> open_cache_file(const std::filesystem::path& root,
                                                      const std::filesystem::path& path);

// The media type served for a file name.
std::string_view cache_media_type(std::string_view file_name);

}  // namespace gf::http
