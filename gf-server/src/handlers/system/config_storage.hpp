#pragma once
// Reading and replacing a settings file (blocking: run on the blocking pool).
// A save keeps the previous file as its ".bak" sibling and replaces the file
// atomically, so a crash mid-save never leaves a half-written settings file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gf::handlers {

// The path with `suffix` appended to its last component (config.env ->
// config.env.bak); a path without one gets the suffix as a new component.
std::filesystem::path append_extension(const std::filesystem::path& path, std::string_view suffix);

// The whole file; none when there is no such file. A file that exists but
// cannot be read as UTF-8 text (a folder, no access, other bytes) is an error,
// never mistaken for a missing one.
std::expected<std::optional<std::string>, std::string> read_config_text(const std::filesystem::path& path);

// Stores `text` with CR LF line ends turned into LF. The error is the
// operating system's text of the failed write or rename.
std::expected<void, std::string> store_config_text(const std::filesystem::path& path, std::string_view text);

}  // namespace gf::handlers
