#include "handlers/curator/export_copy.hpp"

#include "core/os_error.hpp"
#include "curator/pipeline/job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace gf::handlers {

namespace fs = std::filesystem;

std::expected<void, std::string> copy_into(const fs::path& src, const fs::path& dst) {
    // Not flushed one by one: a dataset that did not reach the disk is rebuilt by exporting again.
    std::error_code ec;
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(core::os_error_text(ec));
    return {};
}

std::expected<void, std::string> write_into(const fs::path& dst, std::string_view bytes) {
    const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(core::os_error_text(errno));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(core::os_error_text(err));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return std::unexpected(core::os_error_text(errno));
    return {};
}

bool path_within(const fs::path& folder, const fs::path& p) {
    auto f = folder.begin(), fe = folder.end();
    auto q = p.begin(), qe = p.end();
    for (; f != fe; ++f) {
        if (f->empty()) continue;  // a trailing separator of the folder
        if (q == qe || *q != *f) return false;
        ++q;
    }
    return true;
}

fs::path hidden_sibling(const fs::path& dataset, std::string_view suffix) {
    std::string hex = curator::new_job_id();
    std::erase(hex, '-');
    return dataset.parent_path() / ("." + dataset.filename().string() + "." + hex + std::string(suffix));
}

std::expected<void, std::string> make_staging(const fs::path& staging) {
    std::error_code ec;
    fs::create_directories(staging.parent_path(), ec);
    // A fresh name: an existing folder there is not ours to fill.
    if (!ec && !fs::create_directory(staging, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (ec) return std::unexpected(core::os_error_text(ec));
    return {};
}

std::expected<void, std::string> make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(core::os_error_text(ec));
    return {};
}

void remove_quietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

std::expected<Swapped, SwapFailure> swap_in_dataset(const fs::path& staging, const fs::path& dataset, bool replace) {
    std::error_code ec;
    std::optional<fs::path> aside;
    if (replace) {
        fs::path old = hidden_sibling(dataset, ".old");
        fs::rename(dataset, old, ec);
        if (!ec) aside = std::move(old);
        else if (ec == std::errc::no_such_file_or_directory) ec.clear();  // gone meanwhile: nothing to keep
        if (ec) {
            remove_quietly(staging);
            return std::unexpected(SwapFailure{true, core::os_error_text(ec)});
        }
    }
    // Over an absent or empty folder only: one that filled up meanwhile is refused.
    fs::rename(staging, dataset, ec);
    if (ec) {
        std::error_code ignored;
        if (aside) fs::rename(*aside, dataset, ignored);
        remove_quietly(staging);
        return std::unexpected(SwapFailure{false, core::os_error_text(ec)});
    }
    Swapped out;
    if (aside) {
        fs::remove_all(*aside, ec);
        if (ec) out.leftover_error = core::os_error_text(ec);
    }
    return out;
}

}  // namespace gf::handlers
