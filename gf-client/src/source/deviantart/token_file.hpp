#pragma once
// deviantart_token.txt: the DA_REFRESH_TOKEN a rotation started from, then
// the latest rotated refresh token, each on its own line.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gf::client::deviantart {

// The rotated token, when the file exists, is UTF-8, its first line
// (trimmed) equals `seed` byte for byte and its second line (trimmed) is not
// empty. A file left from another seed is ignored.
std::optional<std::string> read_rotated_token(const std::filesystem::path& path, std::string_view seed);

// The file's whole content for a rotation from `seed` to `latest`.
std::string token_file_text(std::string_view seed, std::string_view latest);

std::expected<void, std::string> write_token_file(const std::filesystem::path& path, std::string_view seed,
                                                  std::string_view latest);

}  // namespace gf::client::deviantart
