#include "handlers/curator/export_copy.hpp"

#include "core/failpoint.hpp"
#include "core/os_error.hpp"
#include "curator/pipeline/job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace gf::handlers {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> os_failure(int err) { return std::unexpected(core::os_error_text(err)); }

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = failpoint::failed(failpoint::export_copy) ? -1 : ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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
        if (n < 0 || !write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
    }
}

// Creates `name` in the open folder `dir` and fills it; a file that cannot be
// filled or closed whole is removed again, so no torn file is left behind.
template <typename Fill>
std::expected<void, std::string> fill_at(int dir, const std::string& name, Fill fill) {
    const int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return os_failure(errno);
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
    const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return os_failure(errno);
    if (!write_all(fd, bytes)) {
        const int err = errno;
        ::close(fd);
        return os_failure(err);
    }
    if (::close(fd) != 0) return os_failure(errno);
    return {};
}

std::expected<DatasetFolder, std::string> DatasetFolder::make(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(core::os_error_text(ec));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(core::os_error_text(errno));
    return DatasetFolder(fd);
}

DatasetFolder& DatasetFolder::operator=(DatasetFolder&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

DatasetFolder::~DatasetFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> DatasetFolder::copy_in(const fs::path& src, const std::string& name) const {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return os_failure(errno);
    auto done = fill_at(fd_, name, [in](int out) { return copy_all(in, out); });
    ::close(in);
    return done;
}

std::expected<void, std::string> DatasetFolder::write_in(const std::string& name, std::string_view bytes) const {
    return fill_at(fd_, name, [bytes](int out) { return write_all(out, bytes); });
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
    if (!failpoint::failed(failpoint::export_rename, ec)) fs::rename(staging, dataset, ec);
    if (ec) {
        std::string error = core::os_error_text(ec);
        std::error_code back;
        if (aside) fs::rename(*aside, dataset, back);
        // The previous dataset must never look lost: say where it stayed.
        if (aside && back) error += "; the previous dataset is kept as " + aside->filename().string();
        remove_quietly(staging);
        return std::unexpected(SwapFailure{false, std::move(error)});
    }
    Swapped out;
    if (aside) {
        fs::remove_all(*aside, ec);
        if (ec) out.leftover_error = core::os_error_text(ec);
    }
    return out;
}

}  // namespace gf::handlers
