#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace gf::client::deviantart {

// Replaces `path` whole with `bytes`: a temporary file beside it (mode
// 0600), flushed to disk, then renamed over it, so a crash leaves either the
// old or the new content and never a half-written token. The error is the
// I/O error's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace gf::client::deviantart
