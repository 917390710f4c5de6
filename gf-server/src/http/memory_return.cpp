#include "http/memory_return.hpp"

#include "gf/async/blocking.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace gf::http {

namespace {

std::atomic<bool> trim_pending{false};

// Cleared when the wait is over, also when it never ran (a runtime that
// stopped first), so later calls are not locked out.
struct Pending {
    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() { trim_pending.store(false); }
};

}  // namespace

void keep_large_blocks_returnable() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(returnable_block_bytes));
        // Fixing the threshold also left the trim threshold at glibc's
        // 128 KiB: the library's reader connections drop and refill their
        // page caches (8 MiB each) after every commit, and each drop gave
        // the top of the arena back to the system, to be faulted in again
        // page by page on the next read. The trims after bursts still
        // return everything.
        ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    });
}

void return_freed_memory_soon(const boost::asio::any_io_executor& ex) {
    if (trim_pending.exchange(true)) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::milliseconds(500));
    auto pending = std::make_shared<Pending>();
    timer->async_wait([timer, pending](const boost::system::error_code& ec) {
        // A trim walks every arena: the blocking pool's work, not the runtime's.
        if (!ec) boost::asio::post(async::blocking_pool(), [] { ::malloc_trim(0); });
    });
}

}  // namespace gf::http
