#pragma once
// The classify step: scores from nowhere, the score cache or the worker.
#include "curator/pipeline/download.hpp"
#include "curator/pipeline/job.hpp"

#include <boost/asio/awaitable.hpp>

namespace gf::curator {

asio::awaitable<void> classify_item(RunContext ctx, DownloadedItem downloaded);

}  // namespace gf::curator
