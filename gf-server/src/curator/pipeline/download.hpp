#pragma once
// The download step: a matched hit becomes a file in the image cache.
#include "curator/pipeline/job.hpp"
#include "curator/pipeline/stage_times.hpp"

#include "gf/client/source.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace gf::curator {

struct DownloadedItem {
    client::SourceItem item;
    std::filesystem::path path;
    std::string url;  // "/cache/" + file name
};

// The download step of one item, in three parts, so that a download worker
// can look its next item up and fetch it while the last one is written,
// synced and registered: the catalog lookup (a cache hit is whole after it),
// the fetch (ending with the bytes in memory; a failure, counted and logged,
// or a cancel drops the item), and the durable rest.
using LookedUp = std::variant<DownloadedItem, client::SourceItem>;  // the hit, or the item to fetch
asio::awaitable<LookedUp> look_up_download(RunContext ctx, client::SourceItem item);

struct FetchedDownload {
    client::SourceItem item;
    client::FetchedImage image;
    StageTimes times;
};
using DownloadStart = std::variant<std::monostate, DownloadedItem, FetchedDownload>;  // monostate: dropped
asio::awaitable<DownloadStart> fetch_download(RunContext ctx, client::SourceItem item, StageTimes times = {});

// The file hashed, written and synced, then registered (so the catalog never
// names a file that is not yet synced under its name), counted and entered
// in the job. Cancellation no longer stops it.
asio::awaitable<std::optional<DownloadedItem>> finish_download(RunContext ctx, FetchedDownload fetched);

}  // namespace gf::curator
