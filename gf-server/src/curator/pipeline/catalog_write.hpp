#pragma once
// The run's catalog writes, tried again while they fail for a reason that
// passes (another program's lock, a full or failing disk) until they are
// saved, the run is stopped, or the retry bound has passed; past it, a
// lasting failure fails the next writes at once.
#include "curator/pipeline/job.hpp"

#include "gf/async/blocking.hpp"
#include "gf/async/race.hpp"
#include "store/catalog.hpp"
#include "store/catalog_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace gf::curator {

// CATALOG_WRITE_RETRY_SECS (1-3600, default 120), read at every write.
std::chrono::steady_clock::duration catalog_retry_bound();

// A failure that the same write may get past when tried again.
bool passing_failure(const store::CatalogError& e);

// A write that failed past the bound leaves the catalog failing fast: later
// writes (of this run and the next) are tried once and fail at once instead
// of waiting the bound out each, until one succeeds. The first time it logs
// one ERROR with the cause.
bool catalog_failing_fast();
void catalog_write_saved();
void catalog_write_failed_past_bound(const store::CatalogError& e);
// For tests that start with a healthy catalog whatever an earlier test left.
void forget_catalog_failing_fast();

// For the catalog: stop waiting on a lock once the run is cancelled.
store::WriteCancel write_cancel_of(const RunContext& ctx);

// `attempt()` gives one awaitable write (a store::pool write). A failed pool
// task is a failure of its own that is not tried again. Call from a task on
// a strand (the pauses race the run's cancellation).
template <typename T, typename Attempt>
asio::awaitable<store::CatalogResult<T>> write_until_saved(std::shared_ptr<CuratorJob> job, Attempt attempt) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + catalog_retry_bound();
    std::chrono::steady_clock::duration pause = 50ms;
    for (;;) {
        auto op = attempt();
        std::expected<store::CatalogResult<T>, async::TaskError> done = co_await std::move(op);
        if (!done) co_return std::unexpected(store::CatalogError{0, done.error().message});
        if (*done) {
            catalog_write_saved();
            co_return std::move(*done);
        }
        if (!passing_failure(done->error()) || job->is_cancelled() || catalog_failing_fast())
            co_return std::move(*done);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            catalog_write_failed_past_bound(done->error());
            co_return std::move(*done);
        }
        auto sleep = async::sleep_for(std::min(pause, deadline - now));
        auto cancelled = job->wait_cancelled();
        auto raced = async::race(std::move(sleep), std::move(cancelled));
        (void)co_await std::move(raced);
        pause = std::min<std::chrono::steady_clock::duration>(2 * pause, 1s);
    }
}

}  // namespace gf::curator
