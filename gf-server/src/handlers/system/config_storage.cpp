#include "handlers/system/config_storage.hpp"

#include "core/atomic_file.hpp"
#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "gf/base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace gf::handlers {

namespace {

constexpr std::uint64_t max_config_bytes = std::uint64_t{4} << 20;

std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    auto read = core::read_regular_file(path, max_config_bytes, core::Links::follow);
    if (!read) return std::nullopt;
    return std::move(*read);
}

// .env holds API keys: it and its backup stay readable by the user only,
// whatever they were before. Other files keep the mode they had.
mode_t file_mode(const std::filesystem::path& path) {
    if (path.filename() == ".env") return 0600;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 0777;
    return 0644;
}

std::string with_lf_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::filesystem::path append_extension(const std::filesystem::path& path, std::string_view suffix) {
    auto name = path.filename();
    if (name.empty()) return path / std::string(suffix);
    auto out = path;
    out.replace_filename(name.string() + std::string(suffix));
    return out;
}

std::expected<std::optional<std::string>, std::string> read_config_text(const std::filesystem::path& path) {
    // Never blocks: a FIFO under the name is refused, not waited on.
    auto read = core::read_regular_file(path, max_config_bytes, core::Links::follow);
    if (!read) {
        if (read.error() == ENOENT) return std::optional<std::string>{};
        return std::unexpected(core::regular_file_error_text(read.error()));
    }
    std::string bytes = std::move(*read);
    if (!base::is_valid_utf8(bytes)) {
        std::size_t line = 1;
        std::string_view rest = bytes;
        while (true) {
            auto lf = rest.find('\n');
            if (!base::is_valid_utf8(rest.substr(0, lf)) || lf == std::string_view::npos) break;
            rest.remove_prefix(lf + 1);
            ++line;
        }
        return std::unexpected("line " + std::to_string(line) + " is not valid UTF-8 text");
    }
    return std::optional<std::string>(std::move(bytes));
}

std::expected<void, std::string> store_config_text(const std::filesystem::path& path, std::string_view text) {
    mode_t mode = file_mode(path);
    // The backup is best effort: a save without one is still a save.
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (!ec) {
        // The backup is ours, not the user's: a link under its name (to
        // notes kept elsewhere, say) is replaced, never written through.
        if (auto previous = read_bytes(path))
            (void)core::write_file_atomic(append_extension(path, ".bak"), *previous, mode, core::AtLink::replace);
    }
    return core::write_file_atomic(path, with_lf_line_ends(text), mode, core::AtLink::follow);
}

}  // namespace gf::handlers
