#include "handlers/curator/export_copy.hpp"

#include "core/atomic_file.hpp"
#include "core/os_error.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace gf::handlers {

namespace fs = std::filesystem;

namespace {

constexpr mode_t dataset_file_mode = 0644;

fs::path temp_sibling(const fs::path& dst) {
    static std::atomic<unsigned> counter{0};
    return dst.parent_path() / ("." + dst.filename().string() + "." + std::to_string(::getpid()) + "." +
                                std::to_string(counter.fetch_add(1)) + ".part");
}

}  // namespace

std::expected<void, std::string> copy_replacing(const fs::path& src, const fs::path& dst) {
    // Images are not flushed one by one: a dataset is rebuilt by exporting again.
    fs::path tmp = temp_sibling(dst);
    std::error_code ec;
    fs::copy_file(src, tmp, fs::copy_options::none, ec);
    if (!ec) fs::rename(tmp, dst, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(core::os_error_text(ec));
    }
    return {};
}

std::expected<void, std::string> write_replacing(const fs::path& dst, std::string_view bytes) {
    return core::write_file_atomic(dst, bytes, dataset_file_mode);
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

}  // namespace gf::handlers
