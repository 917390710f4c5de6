#pragma once
// The score cache, earlier decisions, and the recording of one classified item.
#include "core/score_columns.hpp"
#include "store/catalog_error.hpp"
#include "store/items.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::store {

class Catalog;
class CatalogGuard;

// One scores row found by image content and model version. Besides the
// worker's numbers it keeps what the keep/reject rule reads (aesthetic,
// stone-material confidence, the class record and the materials), so a hit
// decides exactly as a fresh worker pass would.
struct CachedScores {
    ScoreColumns scores;
    std::optional<std::string> phash;  // of the item whose row was found
};

struct PriorDecision {
    bool keep = false;
    bool manual = false;
};

struct ItemOutcome {
    std::string source_item_id;
    std::string model_version;
    bool store_scores = false;  // gate of the scores upsert and the phash update
    ScoreColumns scores;
    std::optional<std::string> phash;
    std::vector<TagEntry> materials;  // kind "material"; empty keeps the stored ones
    bool keep = false;
    bool manual = false;
    std::string reasons;  // joined with ","
    std::string run_id;
};

// Nothing on a miss and on any failure (the run then asks the worker).
std::optional<CachedScores> cached_scores(Catalog& catalog, std::string_view source_item_id,
                                          std::string_view model_version);

CatalogResult<std::optional<PriorDecision>> prior_decision(Catalog& catalog, std::string_view source_item_id);

// Returns once the outcome is committed: true when the item was known and
// recorded, false for an unknown source item id (nothing written). A failed
// step is logged as a warning and the later steps still run; the first
// failure (or the commit's) is the result, for the run to count.
// `cancelled`: see Catalog::write.
CatalogResult<bool> record_outcome(Catalog& catalog, const ItemOutcome& outcome, std::function<bool()> cancelled = {});

// Its steps on the held writer connection, inside a write: whether the item
// was known, or the first failure.
CatalogResult<bool> record_outcome_steps(CatalogGuard& guard, const ItemOutcome& outcome);

// The steps of record_outcome for an item already looked up, on the held
// writer connection.
CatalogResult<void> record_known_outcome(CatalogGuard& guard, std::int64_t item_id, const ItemOutcome& outcome);

}  // namespace gf::store
