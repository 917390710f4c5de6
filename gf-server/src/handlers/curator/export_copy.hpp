#pragma once
// Putting one file into a dataset folder. A file already at the destination
// is replaced by a rename, so a reader never sees half of either version.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace gf::handlers {

// The error text is the operating system's wording.
std::expected<void, std::string> copy_replacing(const std::filesystem::path& src, const std::filesystem::path& dst);
std::expected<void, std::string> write_replacing(const std::filesystem::path& dst, std::string_view bytes);

// Folder and path both taken component by component.
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& p);

}  // namespace gf::handlers
