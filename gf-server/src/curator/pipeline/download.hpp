#pragma once
// The download step: a matched hit becomes a file in the image cache.
#include "curator/pipeline/job.hpp"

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

// The download step of one item, in two halves, so that a download worker can
// fetch its next image while the last one is written, synced and registered.
// The first half ends with the bytes in memory; a cache hit is already whole;
// a failure (counted and logged) or a cancel drops the item.
struct FetchedDownload {
    client::SourceItem item;
    client::FetchedImage image;
};
using DownloadStart = std::variant<std::monostate, DownloadedItem, FetchedDownload>;  // monostate: dropped

asio::awaitable<DownloadStart> begin_download(RunContext ctx, client::SourceItem item);
// The file written and synced before anything names it, then counted,
// entered in the job and registered. Cancellation no longer stops it.
asio::awaitable<std::optional<DownloadedItem>> finish_download(RunContext ctx, FetchedDownload fetched);

}  // namespace gf::curator
