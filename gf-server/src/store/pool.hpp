#pragma once
// Awaitable forms of the catalog operations the curate run and the handlers
// await: each runs as one task on the blocking pool with its own handle to
// the catalog. A TaskError is the pool's own failure (the task threw).
#include "gf/async/blocking.hpp"
#include "store/catalog.hpp"
#include "store/items.hpp"
#include "store/scores.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace gf::store::pool {

namespace asio = boost::asio;
template <typename T>
using Pooled = asio::awaitable<std::expected<T, async::TaskError>>;

// A catalog error reads as an absent item, as for an item never registered.
Pooled<std::optional<ItemRow>> item_by_source_id(std::shared_ptr<Catalog> catalog, std::string source_item_id);
// The two writes of a curate run. They wait here, holding no pool thread,
// and go to the catalog together: one pool task at a time takes every write
// queued by then into one transaction. Writers held up by another program's
// lock then occupy one thread, and the library's reads still find the pool
// free. `cancelled`: see Catalog::write.
Pooled<CatalogResult<void>> register_item(std::shared_ptr<Catalog> catalog, FetchedItem item,
                                          WriteCancel cancelled = {});
Pooled<std::optional<CachedScores>> cached_scores(std::shared_ptr<Catalog> catalog, std::string source_item_id,
                                                  std::string model_version);
Pooled<CatalogResult<std::optional<PriorDecision>>> prior_decision(std::shared_ptr<Catalog> catalog,
                                                                  std::string source_item_id);
Pooled<CatalogResult<bool>> record_outcome(std::shared_ptr<Catalog> catalog, ItemOutcome outcome,
                                           WriteCancel cancelled = {});

// Half of the blocking pool's threads: the share the run's file writes
// leave to the catalog and the library's reads.
std::size_t writer_slots();

}  // namespace gf::store::pool
