#pragma once
// The tasks of one run: statistics ticker, per-branch search, download and
// classify pool workers, joined by bounded channels.
#include "curator/pipeline/download.hpp"
#include "curator/pipeline/job.hpp"

#include "gf/async/channel.hpp"
#include "gf/async/notifier.hpp"
#include "gf/client/source.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace gf::curator {

inline constexpr std::size_t kSearchSlots = 8;
inline constexpr std::size_t kDownloadSlots = 256;
inline constexpr std::size_t kClassifySlots = 64;

struct BranchPage {
    std::uint64_t branch = 0;
    std::uint64_t page = 0;
    client::Result<client::SearchPage> result;
};

// A channel that closes when its last sender is gone (receivers drain it) or
// its last receiver is gone (sends fail).
template <typename T>
struct SharedChannel {
    SharedChannel(std::size_t capacity, std::size_t senders, std::size_t receivers)
        : channel(capacity), senders(senders), receivers(receivers) {}
    async::Channel<T> channel;
    std::atomic<std::size_t> senders;
    std::atomic<std::size_t> receivers;
    void sender_done() {
        if (senders.fetch_sub(1) == 1) channel.close();
    }
    void receiver_done() {
        if (receivers.fetch_sub(1) == 1) channel.close();
    }
};

using SearchChannel = SharedChannel<BranchPage>;
using DownloadChannel = SharedChannel<QueuedDownload>;
using ClassifyChannel = SharedChannel<DownloadedItem>;

// Sends a status snapshot about once a second until `over` is set or the job ends.
asio::awaitable<void> stats_ticker(std::shared_ptr<CuratorJob> job, std::shared_ptr<async::LatchedNotifier> over);

asio::awaitable<void> search_task(client::SearchQuery query, std::uint64_t branch, std::uint64_t max_pages,
                                  std::shared_ptr<CuratorJob> job, std::shared_ptr<client::Source> source,
                                  std::shared_ptr<SearchChannel> out);

asio::awaitable<void> download_stage(RunContext ctx, std::shared_ptr<DownloadChannel> in,
                                     std::shared_ptr<ClassifyChannel> out);

asio::awaitable<void> classify_stage(RunContext ctx, std::shared_ptr<ClassifyChannel> in);

}  // namespace gf::curator
