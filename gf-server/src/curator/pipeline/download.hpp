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
#include <vector>

namespace gf::curator {

struct DownloadedItem {
    client::SourceItem item;
    std::filesystem::path path;
    std::string url;  // "/cache/" + file name
};

// The file an earlier run recorded for an item and that is still on disk.
struct CachedFile {
    std::filesystem::path path;
    bool is_thumbnail = false;
};

// An item on its way to the download workers, with what the catalog knew
// of it when its page was queued.
struct QueuedDownload {
    client::SourceItem item;
    std::optional<CachedFile> cached;
};

// The catalog lookups of a page's items, in one task on the blocking pool:
// one per item had every fetch wait for a pool thread behind the file syncs
// of the images before it.
asio::awaitable<std::vector<QueuedDownload>> look_up_page(RunContext ctx, std::vector<client::SourceItem> items);

// The download step of one item, in three parts, so that a download worker
// can take its next item and fetch it while the last one is written, synced
// and registered: the cache hit (whole once counted and announced), the
// fetch (ending with the bytes in memory; a failure, counted and logged, or
// a cancel drops the item), and the durable rest.
using LookedUp = std::variant<DownloadedItem, client::SourceItem>;  // the hit, or the item to fetch
asio::awaitable<LookedUp> look_up_download(RunContext ctx, QueuedDownload queued);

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
