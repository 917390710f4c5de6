#pragma once
// Whole-file reads of the small text files a dataset folder holds, and the
// line rules their readers share.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace gf::handlers {

struct FileReadError {
    std::error_code code;  // kind of failure: not found, permission, other
    std::string text;      // readable description for the log
};

// Bounds of the files a dataset folder holds: the records of a large
// export, and its short summary.
inline constexpr std::uint64_t max_metadata_bytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t max_manifest_bytes = std::uint64_t{4} << 20;

// The file's bytes, which must be valid UTF-8 (else an illegal_byte_sequence
// error): only a regular file, not a link, of at most `max_bytes`. Blocking.
std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Drops every U+FEFF at the start.
std::string_view skip_byte_order_marks(std::string_view text);

// Split at line feeds, a carriage return before the feed dropped; the last
// line needs no feed (so a final feed adds no empty line).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace gf::handlers
