#pragma once
// Re-deciding a run under new thresholds from the scores it already holds:
// no search, no download, no worker call.
#include "curator/pipeline/job.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace gf::curator {

struct RescoreTotals {
    std::uint64_t changed = 0;  // re-decided items whose outcome flipped
    // Over every classified item, manual ones included.
    std::uint64_t kept = 0;
    std::uint64_t rejected = 0;
    std::uint64_t needs_review = 0;
};

// One pass over the item table under its write lock: every classified item
// not decided by hand gets its blended score, reasons and review flag anew.
// Then the settings are stored, kept/rejected set to the new totals, and the
// subscribers hear one decision event per flip and one status event.
asio::awaitable<RescoreTotals> rescore_job(std::shared_ptr<CuratorJob> job, DecisionSettings settings,
                                           worker::ScoreState state);

}  // namespace gf::curator
