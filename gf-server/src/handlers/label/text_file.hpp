#pragma once
// Whole-file reads of the small text files a dataset folder holds, and the
// line rules their readers share.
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

// The file's bytes, which must be valid UTF-8 (else an illegal_byte_sequence
// error). Blocking.
std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path);

// Drops every U+FEFF at the start.
std::string_view skip_byte_order_marks(std::string_view text);

// Split at line feeds, a carriage return before the feed dropped; the last
// line needs no feed (so a final feed adds no empty line).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace gf::handlers
