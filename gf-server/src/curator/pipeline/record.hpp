#pragma once
// The record step: decide, test for near-duplicates, apply manual decisions,
// write the catalog and announce the item.
#include "curator/pipeline/download.hpp"
#include "curator/pipeline/job.hpp"

#include "curator/worker/output.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace gf::curator {

struct RecordInput {
    std::optional<worker::WorkerOutput> output;
    DownloadedItem downloaded;
    bool skipped = false;  // not classified because the user rejected it by hand
    // False when the scores came from a worker generation whose model differs
    // from the run's: the item is decided, its scores are not cached under the run's key.
    bool scores_match_run_model = true;
    // The model the scores are stored under; empty: the run's.
    std::string scores_model;
    // Set when the worker was asked and gave no result: why.
    std::optional<std::string> unscored_reason;
};

asio::awaitable<void> record_item(RunContext ctx, RecordInput in);

// The reason an item shows when the catalog could not save it.
inline constexpr const char* kNotSaved = "catalog-write-failed";

// A catalog write of item `id` failed for good (the catalog stays as it was
// for that write): the item counts once in the run's `errors` (not again when
// `counted` already), gets a console line with its id and the error, and the
// run's first such failure gets one "error" line in the job log, so a locked
// or broken catalog shows where the user looks without a line per item.
// Nothing of this once the run is stopped: the stop gave the write up.
asio::awaitable<void> report_catalog_failure(RunContext ctx, std::string id, std::string error, bool counted = false);

// The worker gave item `id` no result: it counts in the run's `errors`, and
// the run's first such item gets one "warn" line in the job log with `reason`.
asio::awaitable<void> note_unscored(RunContext ctx, std::string id, std::string reason);

// The original of an item at search order `order`: of the other recorded
// items within `bits` differing bits, the one first in the search, if any
// comes before it.
std::optional<std::string> find_original(const PhashIndex& recorded, const std::string& self, std::uint64_t hash,
                                         std::uint32_t bits, std::uint64_t order);

// The near-duplicate walk: the first other item within `bits` differing bits.
std::optional<std::string> find_near_duplicate(const PhashIndex& recorded, const std::string& self,
                                               std::uint64_t hash, std::uint32_t bits);

// "dup-of:{id}", long ids shortened to "…" and their last 20 characters.
std::string dup_reason(const std::string& id);

}  // namespace gf::curator
