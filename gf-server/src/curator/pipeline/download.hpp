#pragma once
// The download step: a matched hit becomes a file in the image cache.
#include "curator/pipeline/job.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace gf::curator {

struct DownloadedItem {
    client::SourceItem item;
    std::filesystem::path path;
    std::string url;  // "/cache/" + file name
};

// Nothing when the item leaves the run (failure counted and logged, or cancel).
asio::awaitable<std::optional<DownloadedItem>> download_item(RunContext ctx, client::SourceItem item);

}  // namespace gf::curator
