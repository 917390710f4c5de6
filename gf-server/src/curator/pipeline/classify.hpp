#pragma once
// The classify step: scores from nowhere, the score cache or the worker.
#include "curator/pipeline/download.hpp"
#include "curator/pipeline/job.hpp"
#include "curator/pipeline/record.hpp"
#include "curator/pipeline/stage_times.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <variant>

namespace gf::curator {

// What the classify step found for one item, to be recorded.
struct ClassifiedItem {
    RecordInput in;
    ClassifyTimes times;
};

// An item the worker is to score, with its step's times so far.
struct ToScore {
    DownloadedItem downloaded;
    ClassifyTimes times;
};

// The step up to the worker: the item ready for its record (not classified,
// rejected by hand, or scored from the cache), or the item to ask about.
using LookedUpScores = std::variant<ClassifiedItem, ToScore>;
asio::awaitable<LookedUpScores> look_up_scores(RunContext ctx, DownloadedItem downloaded);
// The worker's scores of the item, or the manual reject made since its look-up;
// nothing when the job was cancelled meanwhile.
asio::awaitable<std::optional<ClassifiedItem>> ask_worker(RunContext ctx, ToScore item);
// Its record (keep/reject, the catalog, the events).
asio::awaitable<void> record_classified(RunContext ctx, ClassifiedItem item);

}  // namespace gf::curator
