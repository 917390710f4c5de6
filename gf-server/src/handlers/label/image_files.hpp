#pragma once
// The image files directly inside a folder: what the cache pseudo dataset
// lists and counts.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace gf::handlers {

inline constexpr std::array<std::string_view, 7> image_extensions = {"jpg", "jpeg", "png", "gif",
                                                                     "bmp", "webp", "avif"};

// A name with an image extension (ASCII case ignored) that does not start
// with a dot.
bool is_image_file_name(std::string_view name);

// Plain files only (no folders, no links, judged without following them),
// UTF-8 names, sorted by their bytes. A folder that cannot be listed gives
// nothing. Blocking.
std::vector<std::string> scan_image_files(const std::filesystem::path& folder);

}  // namespace gf::handlers
