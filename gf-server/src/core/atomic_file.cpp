/*
 * Applies the settings files' choices to the base library's atomic write and turns its error code
 * into text.
 */
#include "core/atomic_file.hpp"

#include "core/failpoint.hpp"
#include "core/os_error.hpp"
#include "gf/base/atomic_file.hpp"

namespace gf::core {

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& name, std::string_view bytes,
                                                   mode_t mode, AtLink at_link) {
    base::AtomicWriteOptions options;
    options.exact_mode = mode;
    options.follow_links = at_link == AtLink::follow;
    // Write, fsync and rename have separate failpoints, so a failure can be provoked at one step
    // alone.
    options.fault = failpoint::atomic_write_faults(failpoint::config_write, failpoint::config_fsync, failpoint::config_rename);
    auto written = base::write_file_atomic(name, bytes, options);
    if (!written) return std::unexpected(os_error_text(written.error().code));
    return {};
}

}  // namespace gf::core
