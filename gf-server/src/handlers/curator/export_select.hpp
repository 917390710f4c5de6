#pragma once
// Which items of a run an export takes, and in what order it writes them.
#include "curator/pipeline/job.hpp"

#include <optional>
#include <vector>

namespace gf::handlers {

// Classified or decided by hand; then kept, unless a score threshold is
// given and no manual decision applies: then a score at or above it.
bool is_exportable(const curator::JobItem& item, const std::optional<float>& min_score);

// Manual decisions first, then higher scores (absent counts as 0), then
// smaller source item ids; stable.
void sort_export_order(std::vector<curator::JobItem>& items);

}  // namespace gf::handlers
