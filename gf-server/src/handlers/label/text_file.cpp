/*
 * Reads a whole text file into one string and cuts it into lines without copying. The views
 * returned by the two line helpers point into the text they were given, so that string must
 * outlive them. Byte order marks have to be dropped before splitting, or they stay at the front of
 * the first line.
 */
#include "handlers/label/text_file.hpp"

#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "gf/base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace gf::handlers {

namespace {

// The generic category lets callers compare the code with std::errc values.
FileReadError os_failure(int error_number) {
    std::error_code code(error_number, std::generic_category());
    return FileReadError{code, core::regular_file_error_text(error_number)};
}

}  // namespace

std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    // A dataset folder is the user's (or anyone's) to fill: a FIFO, a device
    // or a link under the name must neither hang the request nor lead it
    // elsewhere.
    auto read = core::read_regular_file(path, max_bytes);
    if (!read) return std::unexpected(os_failure(read.error()));
    std::string out = std::move(*read);
    if (!base::is_valid_utf8(out))
        return std::unexpected(FileReadError{std::make_error_code(std::errc::illegal_byte_sequence),
                                             "stream did not contain valid UTF-8"});
    return out;
}

std::string_view skip_byte_order_marks(std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // Only a carriage return followed by a feed is dropped: "a\r\n\nb\r" gives "a", an empty
        // line and "b\r".
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

}  // namespace gf::handlers
