#include "store/pool.hpp"

#include "gf/async/slots.hpp"

#include <algorithm>
#include <thread>

namespace gf::store::pool {

namespace {

// Never destroyed, as tasks may still hold a slot at exit.
async::Slots& slots() {
    static auto* made = new async::Slots(writer_slots());
    return *made;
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
    auto take = slots().take();
    auto held = co_await std::move(take);
    auto task = async::run_blocking([catalog, item = std::move(item), c = std::move(cancelled)] {
        return store::register_item(*catalog, item, c);
    });
    auto result = co_await std::move(task);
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
    auto take = slots().take();
    auto held = co_await std::move(take);
    auto task = async::run_blocking([catalog, o = std::move(outcome), c = std::move(cancelled)] {
        return store::record_outcome(*catalog, o, c);
    });
    auto result = co_await std::move(task);
    co_return result;
}

}  // namespace gf::store::pool
