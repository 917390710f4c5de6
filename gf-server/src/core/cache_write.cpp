#include "core/cache_write.hpp"

#include "core/failpoint.hpp"

namespace gf::core {

namespace fs = std::filesystem;

std::expected<void, std::error_code> write_cache_file(const fs::path& path, std::string_view bytes,
                                                      std::function<void(base::AtomicStep)> done,
                                                      base::FolderSync folder_sync) {
    base::AtomicWriteOptions options;
    options.folder_sync = folder_sync;
    options.create_folders = true;
    options.temp_name = base::TempName::part;  // what the start-up sweep removes
    // A cache file's name is its content's, so nearly always new.
    options.unnamed_while_written = true;
    options.fault = failpoint::atomic_write_faults(failpoint::cache_write, failpoint::cache_fsync, failpoint::cache_rename);
    options.done = std::move(done);
    auto written = base::write_file_atomic(path, bytes, options);
    if (written) return {};
    // A rename refused because the name is taken (another writer's copy of
    // the same content) still leaves a file under the name.
    std::error_code ec;
    if (written.error().step == base::AtomicStep::rename && fs::exists(path, ec) && !ec) return {};
    return std::unexpected(std::error_code(written.error().code, std::generic_category()));
}

}  // namespace gf::core
