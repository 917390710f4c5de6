#include "curator/pipeline/stages.hpp"

#include "curator/pipeline/classify.hpp"
#include "curator/pipeline/emit.hpp"

#include "gf/async/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>

namespace gf::curator {

using namespace std::chrono_literals;

asio::awaitable<void> stats_ticker(std::shared_ptr<CuratorJob> job, std::shared_ptr<async::LatchedNotifier> over) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t tick = 0;
    for (;;) {
        // Missed ticks are skipped: the next one is the next point of the grid.
        const auto now = std::chrono::steady_clock::now();
        auto due = start + tick * 1s;
        if (due < now) {
            tick = static_cast<std::uint64_t>((now - start) / 1s);
            due = start + tick * 1s;
        }
        ++tick;
        if (due > now) {
            auto sleep = async::sleep_for(due - now);
            auto stop = over->wait();
            auto raced_op = async::race(std::move(sleep), std::move(stop));
            auto raced = co_await std::move(raced_op);
            if (raced.index() == 1) co_return;
        }
        if (over->is_set() || job->is_cancelled()) co_return;
        RunStats copy;
        {
            auto op = job->stats.read();
            auto st = co_await std::move(op);
            copy = *st;
        }
        if (copy.finished) co_return;
        job->send(StatusEvent{copy});
    }
}

asio::awaitable<void> search_task(client::SearchQuery query, std::uint64_t branch, std::uint64_t max_pages,
                                  std::shared_ptr<CuratorJob> job, std::shared_ptr<client::Source> source,
                                  std::shared_ptr<SearchChannel> out) {
    struct Done {
        SearchChannel& c;
        ~Done() { c.sender_done(); }
    } done{*out};
    for (std::uint64_t page = 0; page < max_pages; ++page) {
        if (job->is_halted()) co_return;
        auto search = source->search(query, page);
        auto halted = job->wait_halted();
        auto raced_op = async::race(std::move(search), std::move(halted));
        auto raced = co_await std::move(raced_op);
        if (raced.index() == 1) co_return;
        auto result = std::move(std::get<0>(raced));
        bool last;
        if (result)
            last = result->is_last || result->raw_count == 0;
        else
            last = result.error().is_transport() || result.error().is_auth();
        auto send = out->channel.send(BranchPage{branch, page, std::move(result)});
        if (!co_await std::move(send)) co_return;
        if (last) co_return;
    }
}

namespace {

// The image a worker downloads now: the one it looked up ahead, else the next
// of the channel; nothing once the channel is closed and empty or the job is
// cancelled. A cache hit found ahead goes on even after a cancel: it has been
// counted and announced already.
asio::awaitable<std::optional<DownloadStart>> fetch_next(RunContext ctx, std::shared_ptr<DownloadChannel> in,
                                                         std::optional<LookedUp> ahead) {
    if (!ahead) {
        auto recv = in->channel.receive();
        auto item = co_await std::move(recv);
        if (!item || ctx.job->is_cancelled()) co_return std::nullopt;
        auto look = look_up_download(ctx, std::move(*item));
        ahead = co_await std::move(look);
    }
    if (auto* hit = std::get_if<DownloadedItem>(&*ahead)) co_return DownloadStart{std::move(*hit)};
    if (ctx.job->is_cancelled()) co_return std::nullopt;
    auto fetch = fetch_download(std::move(ctx), std::get<client::SourceItem>(std::move(*ahead)));
    co_return co_await std::move(fetch);
}

// The catalog lookup of the item after that, when one is already queued: it
// never waits for the channel, so a fetched image is not held back by a
// search that has nothing yet.
asio::awaitable<std::optional<LookedUp>> look_ahead(RunContext ctx, std::shared_ptr<DownloadChannel> in) {
    auto item = in->channel.try_receive();
    if (!item || ctx.job->is_cancelled()) co_return std::nullopt;
    auto look = look_up_download(std::move(ctx), std::move(*item));
    co_return co_await std::move(look);
}

// The durable rest of a fetched item and its hand-over to classification;
// false once the classify stage is gone.
asio::awaitable<bool> finish_and_hand_on(RunContext ctx, DownloadStart started, std::shared_ptr<ClassifyChannel> out) {
    std::optional<DownloadedItem> done;
    if (auto* ready = std::get_if<DownloadedItem>(&started)) {
        done = std::move(*ready);
    } else if (auto* fetched = std::get_if<FetchedDownload>(&started)) {
        auto finish = finish_download(std::move(ctx), std::move(*fetched));
        done = co_await std::move(finish);
    }
    if (!done) co_return true;
    auto send = out->channel.send(std::move(*done));
    co_return co_await std::move(send);
}

}  // namespace

asio::awaitable<void> download_stage(RunContext ctx, std::shared_ptr<DownloadChannel> in,
                                     std::shared_ptr<ClassifyChannel> out) {
    using namespace asio::experimental::awaitable_operators;
    struct Done {
        DownloadChannel& in;
        ClassifyChannel& out;
        ~Done() {
            in.receiver_done();
            out.sender_done();
        }
    } done{*in, *out};
    // One image is fetched at a time per worker, as the concurrency setting
    // says, but the catalog lookup of the next item and the sync and
    // registration of the last one overlap the fetch instead of holding the
    // worker. Items are taken, fetched and finished in order, so a worker
    // still hands them on in the order it took them.
    DownloadStart previous;
    std::optional<LookedUp> ahead;
    for (;;) {
        auto next = fetch_next(ctx, in, std::move(ahead));
        auto finish = finish_and_hand_on(ctx, std::move(previous), out);
        auto peek = look_ahead(ctx, in);
        auto all = std::move(next) && std::move(finish) && std::move(peek);
        auto [fetched, handed_on, peeked] = co_await std::move(all);
        if (!handed_on || !fetched) co_return;
        previous = std::move(*fetched);
        ahead = std::move(peeked);
    }
}

asio::awaitable<void> classify_stage(RunContext ctx, std::shared_ptr<ClassifyChannel> in) {
    struct Done {
        ClassifyChannel& in;
        ~Done() { in.receiver_done(); }
    } done{*in};
    for (;;) {
        auto recv = in->channel.receive();
        auto item = co_await std::move(recv);
        if (!item) co_return;
        if (ctx.job->is_cancelled()) co_return;
        auto step = classify_item(ctx, std::move(*item));
        co_await std::move(step);
    }
}

}  // namespace gf::curator
