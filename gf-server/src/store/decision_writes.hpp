#pragma once
// Decision rows written after an item was recorded: the user's manual
// keep/reject, and the near-duplicate reason settled once a run ends. Both
// go through the catalog's shared write, as the record step's rows do.
#include "gf/async/blocking.hpp"
#include "store/catalog.hpp"
#include "store/catalog_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace gf::store {

class Catalog;

struct ManualDecision {
    std::string source_item_id;
    bool keep = false;
};

// Each known item's decision becomes manual = 1, keep as given, the reason
// "manual" for a reject (none for a keep), the run id and now; ids the
// catalog does not know (not downloaded yet) are passed over, since the run
// records them manual itself. All in one write. The count is of rows written.
// `cancelled` as for Catalog::write.
CatalogResult<std::size_t> record_manual_decisions(Catalog& catalog, const std::string& run_id,
                                                   const std::vector<ManualDecision>& decisions,
                                                   WriteCancel cancelled = {});

struct DecisionReasons {
    std::string source_item_id;
    std::string reasons;  // joined with ","
};

// Replaces the reasons of decisions this run made by rule (not by hand).
CatalogResult<std::size_t> update_decision_reasons(Catalog& catalog, const std::string& run_id,
                                                   const std::vector<DecisionReasons>& rows);

namespace pool {
// The same on the blocking pool.
boost::asio::awaitable<std::expected<CatalogResult<std::size_t>, async::TaskError>> record_manual_decisions(
    std::shared_ptr<Catalog> catalog, std::string run_id, std::vector<ManualDecision> decisions,
    WriteCancel cancelled = {});
boost::asio::awaitable<std::expected<CatalogResult<std::size_t>, async::TaskError>> update_decision_reasons(
    std::shared_ptr<Catalog> catalog, std::string run_id, std::vector<DecisionReasons> rows);
}  // namespace pool

}  // namespace gf::store
