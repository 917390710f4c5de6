#pragma once
// The classify step: scores from nowhere, the score cache or the worker.
#include "curator/pipeline/download.hpp"
#include "curator/pipeline/job.hpp"
#include "curator/pipeline/record.hpp"
#include "curator/pipeline/stage_times.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace gf::curator {

// What the classify step found for one item, to be recorded.
struct ClassifiedItem {
    RecordInput in;
    ClassifyTimes times;
};

// The step up to its record: the scores (from nowhere, the cache or the
// worker) or a manual reject; nothing when the job was cancelled meanwhile.
asio::awaitable<std::optional<ClassifiedItem>> score_item(RunContext ctx, DownloadedItem downloaded);
// Its record (keep/reject, the catalog, the events).
asio::awaitable<void> record_classified(RunContext ctx, ClassifiedItem item);

}  // namespace gf::curator
