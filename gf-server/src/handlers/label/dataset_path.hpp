#pragma once
// Where a dataset name from a request may point: one folder directly inside
// the datasets folder, never anywhere else.
#include <filesystem>
#include <optional>
#include <string_view>

namespace gf::handlers {

// Nothing when the name fails safe_name or the joined path would leave the
// datasets folder.
std::optional<std::filesystem::path> dataset_folder(const std::filesystem::path& datasets_dir,
                                                    std::string_view name);

// Component by component, after removing "." and ".." lexically.
bool path_is_inside(const std::filesystem::path& base, const std::filesystem::path& candidate);

}  // namespace gf::handlers
