/*
 * Keeps a table of sites and decides, check by check, whether a site fails now. Arming writes a
 * record under the mutex and then refreshes a count of live sites, which the inline check in the
 * header reads first, without the lock. Only a nonzero count leads to lookup, which takes the
 * lock, uses up passes, hits or time, and retires a spent record. Retired records stay in the
 * table, so failures can still report their totals.
 */
#include "core/failpoint.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

namespace gf::failpoint {
namespace detail {
std::atomic<int> armed{0};
}  // namespace detail

namespace {

// One site's plan. Lookup uses up passes_left first, then goes by the time limit, and counts
// hits_left only when there is no limit.
struct Armed {
    Fault fault = Fault::none;
    std::optional<std::chrono::steady_clock::time_point> until;
    std::uint64_t hits_left = 0;  // with no `until`
    std::uint64_t failed = 0;
    bool live = false;
    std::uint64_t passes_left = 0;  // checks that go through before the first failure
    // A window that opens at the first check: `until` is set then.
    std::optional<std::chrono::steady_clock::duration> window;
};

struct Registry {
    std::mutex mu;
    std::map<std::string, Armed, std::less<>> sites;
};

// Never destroyed: a check may run on a thread still going at exit.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// Call with the mutex held, after any change to a live flag: a count left at zero would hide an
// armed site from the checks.
void recount(Registry& r) {
    int live = 0;
    for (auto& [name, a] : r.sites) live += a.live ? 1 : 0;
    detail::armed.store(live, std::memory_order_relaxed);
}

}  // namespace

Fault detail::lookup(std::string_view site) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.sites.find(site);
    if (it == r.sites.end() || !it->second.live) return Fault::none;
    auto& a = it->second;
    if (a.passes_left > 0) {
        --a.passes_left;
        return Fault::none;
    }
    if (a.window && !a.until) a.until = std::chrono::steady_clock::now() + *a.window;
    if (a.until) {
        if (std::chrono::steady_clock::now() >= *a.until) {
            // An expired limit is noticed only by the next check of the site; until then the site
            // still counts as live.
            a.live = false;
            recount(r);
            return Fault::none;
        }
    } else if (a.hits_left-- <= 1) {
        // The last hit still fails: with hits_left at 2, the first check leaves 1 and the second
        // retires the record, yet both return the fault.
        a.live = false;
        recount(r);
    }
    ++a.failed;
    return a.fault;
}

int errno_of(Fault f) {
    switch (f) {
        case Fault::none: return 0;
        case Fault::no_space: return ENOSPC;
        case Fault::io_error: return EIO;
        case Fault::busy: return EBUSY;
    }
    return 0;
}

void arm_for(std::string_view site, Fault fault, std::chrono::steady_clock::duration duration) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto& a = r.sites[std::string(site)];
    // Fault::none gives a record that is not live, so arming with it turns the site off and also
    // clears its failure count.
    a = Armed{fault, std::chrono::steady_clock::now() + duration, 0, 0, fault != Fault::none};
    recount(r);
}

void arm_window(std::string_view site, Fault fault, std::chrono::steady_clock::duration duration) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto& a = r.sites[std::string(site)];
    a = Armed{fault, std::nullopt, 0, 0, fault != Fault::none};
    a.window = duration;
    recount(r);
}

void arm_hits(std::string_view site, Fault fault, std::uint64_t hits) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto& a = r.sites[std::string(site)];
    a = Armed{fault, std::nullopt, hits, 0, fault != Fault::none && hits > 0};
    recount(r);
}

void arm_after(std::string_view site, Fault fault, std::uint64_t passes, std::uint64_t hits) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto& a = r.sites[std::string(site)];
    // With passes 3 and hits 1, the first three checks go through, the fourth fails and the fifth
    // goes through again.
    a = Armed{fault, std::nullopt, hits, 0, fault != Fault::none && hits > 0, passes};
    recount(r);
}

void disarm(std::string_view site) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (auto it = r.sites.find(site); it != r.sites.end()) it->second.live = false;
    recount(r);
}

void disarm_all() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [name, a] : r.sites) a.live = false;
    recount(r);
}

std::uint64_t failures(std::string_view site) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.sites.find(site);
    return it == r.sites.end() ? 0 : it->second.failed;
}

std::function<int(base::AtomicStep)> atomic_write_faults(std::string_view write, std::string_view fsync,
                                                         std::string_view rename) {
    // The lambda copies the views, not their characters, so the site names must outlive the
    // returned function, as the header's constants do.
    return [write, fsync, rename](base::AtomicStep step) {
        switch (step) {
            case base::AtomicStep::write: return errno_at(write);
            case base::AtomicStep::file_sync: return errno_at(fsync);
            case base::AtomicStep::rename: return errno_at(rename);
            default: return 0;
        }
    };
}

}  // namespace gf::failpoint
