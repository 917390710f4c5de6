#pragma once
// What a run settles once its pools have drained, before `done`.
#include "curator/pipeline/job.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace gf::curator {

// The download step gave up on item `id`: why it has no image, shown with
// the item once the run is over.
asio::awaitable<void> note_no_image(const RunContext& ctx, std::string id, std::string reason);

// Settles the near-duplicates by search order (the original of each item is
// the first item of the search within the job's distance), gives every item
// never downloaded its reason, and sends an item event for each entry that
// changed. The result is the run's failure when the run scored nothing
// because no image got a result from the worker.
asio::awaitable<std::optional<std::string>> finish_run(RunContext ctx);

// The original of each recorded hash, by the rule above: index i of the
// result belongs to position i of `recorded`.
std::vector<std::optional<std::string>> settle_originals(const PhashIndex& recorded, std::uint32_t bits);

}  // namespace gf::curator
