#pragma once
// Injected failures for the write paths (catalog, image cache, labels,
// export, settings), so that tests can see how the program behaves on a
// full disk, a failing device or a locked catalog. Nothing is armed in a
// normal run, and then a check is one relaxed atomic load.
#include "gf/base/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace gf::failpoint {

enum class Fault { none, no_space, io_error, busy };

// The sites the write paths check, by the call that fails there.
inline constexpr std::string_view catalog_write = "catalog.write";  // a write to the catalog's log
inline constexpr std::string_view catalog_fsync = "catalog.fsync";  // a sync of the catalog's log
inline constexpr std::string_view catalog_lock = "catalog.lock";    // taking the catalog's write lock
inline constexpr std::string_view cache_write = "cache.write";
inline constexpr std::string_view cache_fsync = "cache.fsync";
inline constexpr std::string_view cache_rename = "cache.rename";
inline constexpr std::string_view labels_write = "labels.write";
inline constexpr std::string_view labels_fsync = "labels.fsync";
inline constexpr std::string_view export_copy = "export.copy";
inline constexpr std::string_view export_rename = "export.rename";
inline constexpr std::string_view config_write = "config.write";
inline constexpr std::string_view config_fsync = "config.fsync";
inline constexpr std::string_view config_rename = "config.rename";
// A child's start, as on a kernel whose close_range lacks the close-on-exec flag.
inline constexpr std::string_view child_close_range = "child.close_range";
// A pipeline stage's step for one item, failing by throwing.
inline constexpr std::string_view stage_download = "stage.download";
inline constexpr std::string_view stage_classify = "stage.classify";

namespace detail {
extern std::atomic<int> armed;
Fault lookup(std::string_view site);
}  // namespace detail

// The fault armed for `site` at this moment (counted as one hit), or none.
inline Fault at(std::string_view site) {
    if (detail::armed.load(std::memory_order_relaxed) == 0) return Fault::none;
    return detail::lookup(site);
}

// ENOSPC, EIO, EBUSY; 0 for none.
int errno_of(Fault f);

// The errno to fail the call with at `site`, 0 to go on.
inline int errno_at(std::string_view site) { return errno_of(at(site)); }

// For a system call at `site`: true, with errno set, when it is to fail.
inline bool failed(std::string_view site) {
    if (int e = errno_at(site)) {
        errno = e;
        return true;
    }
    return false;
}
// The same for a call that reports through an error_code.
inline bool failed(std::string_view site, std::error_code& ec) {
    if (int e = errno_at(site)) {
        ec.assign(e, std::generic_category());
        return true;
    }
    return false;
}

// The faults of an atomic file write, by its write, file-sync and rename sites.
std::function<int(base::AtomicStep)> atomic_write_faults(std::string_view write, std::string_view fsync,
                                                         std::string_view rename);

// Fails every check of `site` from now on for `duration`, or its next `hits`
// checks; a later arm of the same site replaces it.
void arm_for(std::string_view site, Fault fault, std::chrono::steady_clock::duration duration);
// The same for `duration` from the first check of `site`, so that a slow
// start of the work cannot let the window pass before the site is reached.
void arm_window(std::string_view site, Fault fault, std::chrono::steady_clock::duration duration);
void arm_hits(std::string_view site, Fault fault, std::uint64_t hits);
// The same, after letting its next `passes` checks go through.
void arm_after(std::string_view site, Fault fault, std::uint64_t passes, std::uint64_t hits);
void disarm(std::string_view site);
void disarm_all();
// How often `site` has failed since it was last armed.
std::uint64_t failures(std::string_view site);

}  // namespace gf::failpoint
