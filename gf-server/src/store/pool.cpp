#include "store/pool.hpp"

namespace gf::store::pool {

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

Pooled<CatalogResult<void>> register_item(std::shared_ptr<Catalog> catalog, FetchedItem item) {
    auto task = async::run_blocking([catalog, item = std::move(item)] { return store::register_item(*catalog, item); });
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

Pooled<CatalogResult<bool>> record_outcome(std::shared_ptr<Catalog> catalog, ItemOutcome outcome) {
    auto task = async::run_blocking([catalog, o = std::move(outcome)] { return store::record_outcome(*catalog, o); });
    auto result = co_await std::move(task);
    co_return result;
}

}  // namespace gf::store::pool
