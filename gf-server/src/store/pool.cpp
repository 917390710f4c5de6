#include "store/pool.hpp"

#include "gf/async/oneshot.hpp"

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace gf::store::pool {

namespace {

using Outcome = std::expected<CatalogResult<void>, async::TaskError>;

// A write waiting for the next transaction of the run's writes.
struct Queued {
    std::shared_ptr<Catalog> catalog;
    WriteWork work;
    WriteCancel cancelled;
    async::OneshotSender<Outcome> done;
    std::shared_ptr<const FetchedItem> registration;  // set when `work` registers it
};

// The run's writes (registrations and outcomes) queue here and go to the
// catalog together: whichever finds no drain under way starts one, a single
// blocking-pool task that takes everything queued by then into one write,
// and again until the queue is empty. Each write holding a pool thread of
// its own while it waited for its commit left a few threads for many
// writers: the file syncs and lookups of a run took the rest, the writes
// came one at a time, and every item paid a whole commit. Waiting here
// holds no thread, and writers held up by another program's lock occupy
// one. Never destroyed, as tasks may still queue at exit.
struct WriteQueue {
    std::mutex mu;
    std::vector<Queued> queued;  // guarded by mu
    bool draining = false;       // guarded by mu
};

WriteQueue& write_queue() {
    static auto* made = new WriteQueue;
    return *made;
}

// Most writes one transaction takes, so that it holds the writer for a few
// milliseconds at most.
constexpr std::size_t max_together = 64;

// The writes of one catalog in one transaction. Each work's failure is its
// own and the others go on, as in a shared commit; a failed commit fails
// every one; one that throws has the whole transaction undone (as a shared
// commit does) and the writes are then made one by one, so that only its
// own write is lost.
void write_together(std::vector<Queued>& writes) {
    Catalog& catalog = *writes.front().catalog;
    std::vector<std::optional<CatalogResult<void>>> results(writes.size());
    auto all = [&writes, &results](CatalogGuard& guard) -> CatalogResult<void> {
        // Run again from the start when a shared commit is made over.
        for (auto& r : results) r.reset();
        for (std::size_t i = 0; i < writes.size();) {
            // A run of registrations upserts its rows in one statement first.
            std::size_t end = i;
            std::vector<const FetchedItem*> rows;
            for (; end < writes.size() && writes[end].registration; ++end) rows.push_back(writes[end].registration.get());
            const bool upserted = rows.size() > 1 && upsert_items_together(guard, rows);
            if (end == i) end = i + 1;
            for (; i < end; ++i) {
                results[i] = upserted ? register_item_steps(guard, *writes[i].registration, true) : writes[i].work(guard);
                if (sqlite3_get_autocommit(guard.db().getHandle()) != 0)
                    return std::unexpected(CatalogError{SQLITE_ABORT, "the write transaction was rolled back"});
            }
        }
        return {};
    };
    // Given up only once every writer of it has given up.
    auto cancelled = [&writes] {
        for (const auto& w : writes)
            if (!w.cancelled || !w.cancelled()) return false;
        return true;
    };
    std::optional<CatalogResult<void>> together;
    try {
        together = catalog.write(all, cancelled);
    } catch (...) {
    }
    if (!together) {
        for (auto& w : writes) {
            auto alone = [&catalog, &w] { return catalog.write(w.work, w.cancelled); };
            w.done.send(async::detail::invoke_caught(alone));
        }
        return;
    }
    for (std::size_t i = 0; i < writes.size(); ++i) {
        CatalogResult<void> mine;
        if (!*together)
            mine = results[i] && !*results[i] ? std::move(*results[i]) : std::unexpected(together->error());
        else if (results[i])
            mine = std::move(*results[i]);
        writes[i].done.send(Outcome(std::move(mine)));
    }
}

// Writes until the queue is empty, on a pool thread.
void drain() {
    auto& q = write_queue();
    for (;;) {
        std::vector<Queued> taken;
        {
            std::lock_guard lock(q.mu);
            if (q.queued.empty()) {
                q.draining = false;
                return;
            }
            taken.swap(q.queued);
        }
        // In the order queued, a catalog's run of writes at a time.
        for (std::size_t from = 0; from < taken.size();) {
            const Catalog* catalog = taken[from].catalog.get();
            std::vector<Queued> same;
            std::size_t next = from;
            for (; next < taken.size() && same.size() < max_together && taken[next].catalog.get() == catalog; ++next)
                same.push_back(std::move(taken[next]));
            write_together(same);
            from = next;
        }
    }
}

// A drain that never ran (its loop went away first) must not leave the
// queue stopped: the writes waiting are told they were dropped.
struct DrainOver {
    bool ran = false;
    ~DrainOver() {
        if (ran) return;
        auto& q = write_queue();
        std::vector<Queued> dropped;
        std::lock_guard lock(q.mu);
        dropped.swap(q.queued);
        q.draining = false;
    }
};

asio::awaitable<void> drain_on_pool() {
    DrainOver over;
    auto task = async::run_blocking([] { drain(); });
    auto done = co_await std::move(task);
    over.ran = done.has_value();
}

Pooled<CatalogResult<void>> queued_write(std::shared_ptr<Catalog> catalog, WriteWork work, WriteCancel cancelled,
                                         std::shared_ptr<const FetchedItem> registration = nullptr) {
    auto [done, outcome] = async::oneshot<Outcome>();
    bool start = false;
    {
        auto& q = write_queue();
        std::lock_guard lock(q.mu);
        q.queued.push_back(Queued{std::move(catalog), std::move(work), std::move(cancelled), std::move(done),
                                  std::move(registration)});
        start = !std::exchange(q.draining, true);
    }
    if (start) {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, drain_on_pool(), asio::detached);
    }
    auto wait = outcome.receive();
    auto got = co_await std::move(wait);
    if (!got) co_return std::unexpected(async::TaskError{"the catalog write was dropped"});
    co_return std::move(*got);
}

}  // namespace

std::size_t writer_slots() {
    // Half of the blocking pool (async::blocking_pool: twice the cores, at least 4).
    const std::size_t pool = std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency());
    return std::max<std::size_t>(2, pool / 2);
}

// Coroutine parameters are copied into the frame, so the lambdas capture by
// value from there and outlive any caller's temporaries.

Pooled<std::optional<ItemRow>> item_by_source_id(std::shared_ptr<Catalog> catalog, std::string source_item_id) {
    auto task = async::run_blocking([catalog, id = std::move(source_item_id)]() -> std::optional<ItemRow> {
        auto row = store::item_by_source_id(*catalog, id);
        if (!row) return std::nullopt;
        return std::move(*row);
    });
    auto result = co_await std::move(task);
    co_return result;
}

Pooled<CatalogResult<void>> register_item(std::shared_ptr<Catalog> catalog, FetchedItem item, WriteCancel cancelled) {
    auto record = std::make_shared<const FetchedItem>(std::move(item));
    auto write = queued_write(std::move(catalog),
                              [record](CatalogGuard& guard) { return register_item_steps(guard, *record); },
                              std::move(cancelled), record);
    auto result = co_await std::move(write);
    co_return result;
}

Pooled<std::optional<CachedScores>> cached_scores(std::shared_ptr<Catalog> catalog, std::string source_item_id,
                                                  std::string model_version) {
    auto task = async::run_blocking([catalog, id = std::move(source_item_id), mv = std::move(model_version)] {
        return store::cached_scores(*catalog, id, mv);
    });
    auto result = co_await std::move(task);
    co_return result;
}

Pooled<CatalogResult<std::optional<PriorDecision>>> prior_decision(std::shared_ptr<Catalog> catalog,
                                                                  std::string source_item_id) {
    auto task = async::run_blocking(
        [catalog, id = std::move(source_item_id)] { return store::prior_decision(*catalog, id); });
    auto result = co_await std::move(task);
    co_return result;
}

Pooled<CatalogResult<bool>> record_outcome(std::shared_ptr<Catalog> catalog, ItemOutcome outcome,
                                           WriteCancel cancelled) {
    auto o = std::make_shared<ItemOutcome>(std::move(outcome));
    auto known = std::make_shared<bool>(false);
    auto write = queued_write(std::move(catalog),
                              [o, known](CatalogGuard& guard) -> CatalogResult<void> {
                                  auto steps = record_outcome_steps(guard, *o);
                                  if (!steps) return std::unexpected(std::move(steps.error()));
                                  *known = *steps;
                                  return {};
                              },
                              std::move(cancelled));
    auto written = co_await std::move(write);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (!*written) co_return CatalogResult<bool>(std::unexpected(std::move(written->error())));
    co_return CatalogResult<bool>(*known);
}

}  // namespace gf::store::pool
