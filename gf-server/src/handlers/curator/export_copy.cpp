#include "handlers/curator/export_copy.hpp"

#include "core/failpoint.hpp"
#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "curator/pipeline/job.hpp"
#include "gf/base/own_file.hpp"
#include "gf/base/unique_fd.hpp"
#include "gf/base/write_all.hpp"
#include "http/cache_path.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace gf::handlers {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> os_failure(int err) { return std::unexpected(core::os_error_text(err)); }

// errno tells why when it fails.
bool write_whole(int fd, std::string_view bytes) {
    if (failpoint::failed(failpoint::export_copy)) return false;
    errno = base::write_all(fd, bytes);
    return errno == 0;
}

// In the kernel where it can (no trip through user memory), else by reading.
bool copy_all(int in, int out) {
    bool kernel = true;
    for (;;) {
        if (kernel) {
            const ssize_t n = failpoint::failed(failpoint::export_copy) ? -1 : ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n == 0) return true;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                return false;
            kernel = false;
        }
        char buf[64 * 1024];
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || !write_whole(out, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
    }
}

// Creates `name` in the open folder `dir` and fills it; a file that cannot be
// filled or closed whole is removed again, so no torn file is left behind.
template <typename Fill>
std::expected<void, std::string> fill_at(int dir, const std::string& name, Fill fill) {
    // A fresh file: a link under the name is never written through.
    auto created = base::create_fresh_file(dir, name.c_str(), O_WRONLY, 0644);
    if (!created) return os_failure(created.error());
    const int out = created->release();
    bool ok = fill(out);
    int err = ok ? 0 : errno;
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return {};
    ::unlinkat(dir, name.c_str(), 0);
    return os_failure(err);
}

}  // namespace

std::expected<void, std::string> write_into(const fs::path& dst, std::string_view bytes) {
    const fs::path folder = dst.has_parent_path() ? dst.parent_path() : fs::path(".");
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return os_failure(errno);
    return fill_at(dir.get(), dst.filename().string(), [bytes](int out) { return write_whole(out, bytes); });
}

std::expected<DatasetFolder, std::string> DatasetFolder::make(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(core::os_error_text(ec));
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(core::os_error_text(errno));
    return DatasetFolder(std::move(fd));
}

std::expected<void, DatasetFolder::CopyFailure> DatasetFolder::copy_in(const fs::path& cache_dir, const fs::path& src,
                                                                      const std::string& name) const {
    auto in = http::open_cache_file(cache_dir, src);
    if (!in) return std::unexpected(CopyFailure{true, core::regular_file_error_text(in.error())});
    const int from = in->fd.get();
    auto filled = fill_at(fd_.get(), name, [from](int out) { return copy_all(from, out); });
    if (!filled) return std::unexpected(CopyFailure{false, std::move(filled.error())});
    return {};
}

std::expected<void, std::string> DatasetFolder::sync() const {
    // One flush of the file system instead of one per file: an export
    // writes thousands of small files, and each fsync of its own would be a
    // journal commit.
    if (::syncfs(fd_.get()) != 0) return os_failure(errno);
    if (::fsync(fd_.get()) != 0) return os_failure(errno);
    return {};
}

std::expected<void, std::string> sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_failure(errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return os_failure(err);
    return {};
}

std::expected<void, std::string> DatasetFolder::write_in(const std::string& name, std::string_view bytes) const {
    return fill_at(fd_.get(), name, [bytes](int out) { return write_whole(out, bytes); });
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
    std::string name = curator::new_job_id();
    std::erase(name, '-');
    name.insert(0, 1, '.');
    name.insert(0, dataset.filename().native());
    name.insert(0, 1, '.');
    name.append(suffix);
    return dataset.parent_path() / name;
}

std::expected<void, std::string> make_staging(const fs::path& staging) {
    std::error_code ec;
    fs::create_directories(staging.parent_path(), ec);
    // A fresh name: an existing folder there is not ours to fill.
    if (!ec && !fs::create_directory(staging, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (ec) return std::unexpected(core::os_error_text(ec));
    return {};
}

void remove_quietly(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

namespace {

bool taken_by_other(const std::error_code& ec) {
    return ec == std::errc::directory_not_empty || ec == std::errc::file_exists || ec == std::errc::not_a_directory ||
           ec == std::errc::is_a_directory;
}

}  // namespace

std::expected<Swapped, SwapFailure> swap_in_dataset(const fs::path& staging, const fs::path& dataset, bool replace) {
    std::error_code ec;
    Swapped out;
    if (replace) {
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dataset.c_str(), RENAME_EXCHANGE) == 0) {
            // The staging name now holds the old dataset.
            if (auto synced = sync_folder(dataset.parent_path()); !synced) {
                if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dataset.c_str(), RENAME_EXCHANGE) == 0)
                    remove_quietly(staging);
                return std::unexpected(SwapFailure{false, false, synced.error()});
            }
            fs::remove_all(staging, ec);
            if (ec) out.leftover_error = core::os_error_text(ec);
            return out;
        }
        const int err = errno;
        if (err == ENOENT && fs::exists(staging, ec)) {
            replace = false;  // gone meanwhile: nothing to keep
        } else if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
            remove_quietly(staging);
            return std::unexpected(SwapFailure{true, false, core::os_error_text(err)});
        }
    }
    std::optional<fs::path> aside;
    if (replace) {
        // No exchange on this file system: the old one goes aside first.
        fs::path old = hidden_sibling(dataset, ".old");
        fs::rename(dataset, old, ec);
        if (!ec) aside = std::move(old);
        else if (ec == std::errc::no_such_file_or_directory) ec.clear();
        if (ec) {
            remove_quietly(staging);
            return std::unexpected(SwapFailure{true, false, core::os_error_text(ec)});
        }
    }
    // Over an absent or empty folder only: one that filled up meanwhile is refused.
    if (!failpoint::failed(failpoint::export_rename, ec)) fs::rename(staging, dataset, ec);
    if (ec) {
        const bool taken = !aside && taken_by_other(ec);
        std::string error = core::os_error_text(ec);
        std::error_code back;
        if (aside) fs::rename(*aside, dataset, back);
        // The previous dataset must never look lost: say where it stayed.
        if (aside && back) error += "; the previous dataset is kept as " + aside->filename().string();
        remove_quietly(staging);
        return std::unexpected(SwapFailure{false, taken, std::move(error)});
    }
    if (auto synced = sync_folder(dataset.parent_path()); !synced)
        return std::unexpected(SwapFailure{false, false, synced.error()});
    if (aside) {
        fs::remove_all(*aside, ec);
        if (ec) out.leftover_error = core::os_error_text(ec);
    }
    return out;
}

}  // namespace gf::handlers
