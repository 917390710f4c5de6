#include "handlers/label/text_file.hpp"

#include "core/os_error.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace gf::handlers {

namespace {

FileReadError os_failure(int error_number) {
    std::error_code code(error_number, std::generic_category());
    return FileReadError{code, core::os_error_text(error_number)};
}

}  // namespace

std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_failure(errno));
    std::string out;
    // Read straight into room for the whole file: a large metadata file is
    // then neither copied while it grows nor faulted in twice.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return std::unexpected(os_failure(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!core::is_valid_utf8(out))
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
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

}  // namespace gf::handlers
