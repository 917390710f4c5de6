#include "curator/pipeline/stages.hpp"

#include "curator/pipeline/thrown_text.hpp"
#include "curator/pipeline/classify.hpp"
#include "curator/pipeline/emit.hpp"
#include "curator/pipeline/stage_times.hpp"

#include "core/failpoint.hpp"
#include "gf/async/race.hpp"
#include "gf/async/slots.hpp"
#include "gf/log/log.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <unordered_set>
#include <utility>
#include <vector>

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

// True when every result of the page was seen before in this search (each
// one is remembered); a page without any result is no repeat.
static bool page_repeats(const client::SearchPage& page, std::unordered_set<std::string>& seen) {
    bool fresh = false, any = false;
    auto note = [&](const std::string& key) {
        any = true;
        fresh = seen.insert(key).second || fresh;
    };
    if (!page.raw_keys.empty())
        for (const auto& k : page.raw_keys) note(k);
    else
        for (const auto& it : page.items) note(it.id);
    return any && !fresh;
}

asio::awaitable<void> search_task(client::SearchQuery query, std::uint64_t branch, std::uint64_t max_pages,
                                  std::shared_ptr<CuratorJob> job, std::shared_ptr<client::Source> source,
                                  std::shared_ptr<SearchChannel> out) {
    struct Done {
        SearchChannel& c;
        ~Done() { c.sender_done(); }
    } done{*out};
    // A site that ignores the page offset answers the same page forever.
    std::unordered_set<std::string> seen;
    int repeats = 0;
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
        if (result && !last && page_repeats(*result, seen)) ++repeats;
        else if (result) repeats = 0;
        auto send = out->channel.send(BranchPage{branch, page, std::move(result)});
        if (!co_await std::move(send)) co_return;
        if (last) co_return;
        if (repeats == 2) {
            job->send(LogEvent{"warn",
                               fmt::format("search {}: pages {} and {} brought no result not seen before in this "
                                           "search; the site repeats its pages, so this search ends here",
                                           branch + 1, page, page + 1),
                               branch, page});
            co_return;
        }
    }
}

namespace {

void throw_if_injected(std::string_view site) {
    if (failpoint::at(site) != failpoint::Fault::none) throw std::runtime_error("injected failure");
}

// What one item's step threw: on the console and in the job log, and counted
// as that item's error; the pool worker goes on with its next item, so the
// stage keeps its capacity.
asio::awaitable<void> report_thrown(RunContext ctx, std::string_view step, std::string id, std::string what) {
    log::error("Gleanfold::curator::pipeline", "pipeline step failed",
               {{"step", step}, {"id", id}, {"error", what}});
    {
        auto op = ctx.job->stats.write();
        auto st = co_await std::move(op);
        ++st->errors;
    }
    emit_log(ctx, "error", fmt::format("{} step failed for {}: {}", step, id.empty() ? "an item" : id, what));
}

std::string id_of(const LookedUp& l) {
    if (auto* d = std::get_if<DownloadedItem>(&l)) return d->item.id;
    return std::get<client::SourceItem>(l).id;
}

std::string id_of(const DownloadStart& s) {
    if (auto* d = std::get_if<DownloadedItem>(&s)) return d->item.id;
    if (auto* f = std::get_if<FetchedDownload>(&s)) return f->item.id;
    return {};
}

// A looked-up item with the times it was taken and looked up at.
struct Ahead {
    LookedUp looked;
    StageTimes times;
};

// The image a worker downloads now: the one it looked up ahead, else the next
// of the channel; nothing once the channel is closed and empty or the job is
// cancelled. A cache hit found ahead goes on even after a cancel: it has been
// counted and announced already.
asio::awaitable<std::optional<DownloadStart>> fetch_next(RunContext ctx, std::shared_ptr<DownloadChannel> in,
                                                         std::optional<Ahead> ahead) {
    std::string id;
    std::exception_ptr thrown;
    try {
        if (!ahead) {
            auto recv = in->channel.receive();
            auto item = co_await std::move(recv);
            if (!item || ctx.job->is_cancelled()) co_return std::nullopt;
            id = item->item.id;
            StageTimes times;
            times.on = stage_times_on();
            stamp(times.taken, times.on);
            auto look = look_up_download(ctx, std::move(*item));
            auto looked = co_await std::move(look);
            stamp(times.looked_up, times.on);
            ahead = Ahead{std::move(looked), times};
        }
        id = id_of(ahead->looked);
        if (auto* hit = std::get_if<DownloadedItem>(&ahead->looked)) co_return DownloadStart{std::move(*hit)};
        if (ctx.job->is_cancelled()) co_return std::nullopt;
        throw_if_injected(failpoint::stage_download);
        auto fetch = fetch_download(ctx, std::get<client::SourceItem>(std::move(ahead->looked)), ahead->times);
        co_return co_await std::move(fetch);
    } catch (...) {
        thrown = std::current_exception();
    }
    auto report = report_thrown(ctx, "download", std::move(id), thrown_text(thrown));
    co_await std::move(report);
    co_return DownloadStart{};  // the item is dropped; the worker goes on
}

// The item after that taken (a cache hit counted and announced), when one is
// already queued: it never waits for the channel, so a fetched image is not
// held back by a search that has nothing yet.
asio::awaitable<std::optional<Ahead>> look_ahead(RunContext ctx, std::shared_ptr<DownloadChannel> in) {
    auto item = in->channel.try_receive();
    if (!item || ctx.job->is_cancelled()) co_return std::nullopt;
    std::string id = item->item.id;
    StageTimes times;
    times.on = stage_times_on();
    stamp(times.taken, times.on);
    std::exception_ptr thrown;
    try {
        auto look = look_up_download(ctx, std::move(*item));
        auto looked = co_await std::move(look);
        stamp(times.looked_up, times.on);
        co_return Ahead{std::move(looked), times};
    } catch (...) {
        thrown = std::current_exception();
    }
    auto report = report_thrown(ctx, "download", std::move(id), thrown_text(thrown));
    co_await std::move(report);
    co_return std::nullopt;
}

// Set when a finish is over, handed on or not, so that the next one of its
// worker may hand on.
struct SetWhenOver {
    std::shared_ptr<async::LatchedNotifier> over;
    ~SetWhenOver() { over->set(); }
};

// The durable rest of a fetched item and its hand-over to classification,
// after the worker's item before it (`before`, when there is one), so that a
// worker hands its items on in the order it took them; false once the
// classify stage is gone.
asio::awaitable<bool> finish_and_hand_on(RunContext ctx, DownloadStart started, std::shared_ptr<ClassifyChannel> out,
                                         std::shared_ptr<async::LatchedNotifier> before,
                                         std::shared_ptr<async::LatchedNotifier> over) {
    SetWhenOver said{std::move(over)};
    std::optional<DownloadedItem> done;
    std::string id = id_of(started);
    std::exception_ptr thrown;
    try {
        if (auto* ready = std::get_if<DownloadedItem>(&started)) {
            done = std::move(*ready);
        } else if (auto* fetched = std::get_if<FetchedDownload>(&started)) {
            auto finish = finish_download(ctx, std::move(*fetched));
            done = co_await std::move(finish);
        }
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) {
        auto report = report_thrown(ctx, "download", std::move(id), thrown_text(thrown));
        co_await std::move(report);
    }
    if (before) {
        auto turn = before->wait();
        co_await std::move(turn);
    }
    if (!done) co_return true;
    auto send = out->channel.send(std::move(*done));
    co_return co_await std::move(send);
}

}  // namespace

namespace {

// A worker's finishes in flight: at most kFinishing, and more than one only
// while their images hold under kFinishingBytes together, so that memory
// stays bounded per worker whatever the image sizes. A finish (two syncs
// and a registration, behind the other workers' in the blocking pool) takes
// several fetches' time on a busy disk: with room for only four, a worker
// spent a sixth of a run waiting for its finishes instead of fetching, and
// with sixteen, half of a run of small images.
inline constexpr std::size_t kFinishing = 64;
inline constexpr std::size_t kFinishingBytes = 32u << 20;

// What one finish says when it is over: the bytes it held and whether the
// classify stage still takes items.
struct FinishOver {
    std::size_t bytes = 0;
    bool handed_on = true;
};

struct Finishing {
    // Room for every finish in flight, so that none waits to say it is over.
    std::shared_ptr<async::Channel<FinishOver>> over = std::make_shared<async::Channel<FinishOver>>(kFinishing);
    std::size_t in_flight = 0;
    std::size_t held = 0;
    bool handing_on = true;
    std::shared_ptr<async::LatchedNotifier> last;  // the latest finish's hand-on
};

asio::awaitable<void> finish_beside(RunContext ctx, DownloadStart started, std::shared_ptr<ClassifyChannel> out,
                                    std::shared_ptr<async::LatchedNotifier> before,
                                    std::shared_ptr<async::LatchedNotifier> handed, std::size_t bytes,
                                    std::shared_ptr<async::Channel<FinishOver>> over) {
    auto finish = finish_and_hand_on(std::move(ctx), std::move(started), std::move(out), std::move(before),
                                     std::move(handed));
    const bool handed_on = co_await std::move(finish);
    FinishOver said{bytes, handed_on};
    (void)over->try_send(said);
}

asio::awaitable<void> one_over(Finishing& f) {
    auto recv = f.over->receive();
    auto said = co_await std::move(recv);
    --f.in_flight;
    if (!said) co_return;
    f.held -= said->bytes;
    f.handing_on = f.handing_on && said->handed_on;
}

std::size_t held_bytes(const DownloadStart& s) {
    if (auto* f = std::get_if<FetchedDownload>(&s)) return f->image.bytes.size();
    return 0;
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
    // says. The next item is taken while the fetch runs, and the
    // sync and registration of fetched images run beside the next fetches:
    // a file sync takes longer than a fetch, so a worker that waited for the
    // last one fetched at the disk's pace. Items are still handed on in the
    // order the worker took them, and the worker ends after its finishes, so
    // the run's end still means every file synced and registered.
    const auto ex = co_await asio::this_coro::executor;
    // The finishes run on a strand of their own, off the worker's: each one
    // resumes there several times (back from the pool, the folder's sync,
    // the registration, the locks, the hand-on), and on the worker's strand
    // a reply waited behind them before the next image could be asked for.
    const auto* on_strand = ex.target<asio::strand<asio::any_io_executor>>();
    const asio::any_io_executor finishing = asio::make_strand(on_strand ? on_strand->get_inner_executor() : ex);
    Finishing f;
    std::optional<Ahead> ahead;
    while (f.handing_on) {
        auto next = fetch_next(ctx, in, std::move(ahead));
        auto peek = look_ahead(ctx, in);
        auto both = std::move(next) && std::move(peek);
        auto [fetched, peeked] = co_await std::move(both);
        if (!fetched) break;
        ahead = std::move(peeked);
        if (std::holds_alternative<std::monostate>(*fetched)) continue;  // dropped, counted already
        const std::size_t bytes = held_bytes(*fetched);
        while (f.in_flight > 0 && (f.in_flight >= kFinishing || f.held + bytes > kFinishingBytes)) {
            auto wait = one_over(f);
            co_await std::move(wait);
        }
        if (!f.handing_on) break;
        ++f.in_flight;
        f.held += bytes;
        auto handed = std::make_shared<async::LatchedNotifier>();
        auto before = std::exchange(f.last, handed);
        asio::co_spawn(finishing,
                       finish_beside(ctx, std::move(*fetched), out, std::move(before), std::move(handed), bytes, f.over),
                       asio::detached);
    }
    while (f.in_flight > 0) {
        auto wait = one_over(f);
        co_await std::move(wait);
    }
}

namespace {

// What a step of one item throws is that item's error, and its worker goes on.
asio::awaitable<void> report_item_error(RunContext& ctx, std::string id, std::exception_ptr thrown) {
    auto report = report_thrown(ctx, "classify", std::move(id), thrown_text(thrown));
    co_await std::move(report);
}

// A classify worker asks the Python worker for one item at a time (so no
// more than CLASSIFY_CONCURRENCY calls run at once), but the record after
// it (a catalog read and a write that shares its commit with the others)
// runs beside the next items: recorded one after another, the records fell
// behind, the worker's threads waited for requests while the server
// recorded, and a run that does not classify (whose step is the record
// alone) had the last third of a run of small images queued behind them.
// With the four workers of the default, 32 in flight ended a run of 300
// small images some 5 ms after its last download instead of 50 ms; more only
// add reads to the blocking pool's queue, ahead of the next files.
inline constexpr std::size_t kRecordsInFlight = 8;

asio::awaitable<void> record_beside(RunContext ctx, ClassifiedItem item, std::shared_ptr<async::Slots> slots,
                                    async::Slots::Held held) {
    // Given back before the slots can go.
    const async::Slots::Held mine = std::move(held);
    std::string id = item.in.downloaded.item.id;
    std::exception_ptr thrown;
    try {
        auto rec = record_classified(ctx, std::move(item));
        co_await std::move(rec);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) {
        auto report = report_item_error(ctx, std::move(id), thrown);
        co_await std::move(report);
    }
    (void)slots;
}

// What an item's step gives, or nothing when it threw (reported as the
// item's error).
template <typename T>
asio::awaitable<std::optional<T>> or_reported(RunContext ctx, std::string id, asio::awaitable<T> step) {
    std::exception_ptr thrown;
    try {
        co_return co_await std::move(step);
    } catch (...) {
        thrown = std::current_exception();
    }
    auto report = report_item_error(ctx, std::move(id), thrown);
    co_await std::move(report);
    co_return std::nullopt;
}

asio::awaitable<LookedUpScores> injected_or_looked_up(RunContext ctx, DownloadedItem item) {
    throw_if_injected(failpoint::stage_classify);
    auto look = look_up_scores(std::move(ctx), std::move(item));
    co_return co_await std::move(look);
}

// An item's step up to the worker (see look_up_scores).
asio::awaitable<std::optional<LookedUpScores>> look_up_item(RunContext ctx, DownloadedItem item) {
    std::string id = item.item.id;
    auto look = or_reported(ctx, std::move(id), injected_or_looked_up(ctx, std::move(item)));
    co_return co_await std::move(look);
}

// The next item's look-up when one is already queued: it never waits for
// the channel, so that a reply is not held back by a download that has
// nothing yet.
asio::awaitable<std::optional<LookedUpScores>> look_up_queued(RunContext ctx, std::shared_ptr<ClassifyChannel> in) {
    auto item = in->channel.try_receive();
    if (!item || ctx.job->is_cancelled()) co_return std::nullopt;
    auto look = look_up_item(ctx, std::move(*item));
    co_return co_await std::move(look);
}

asio::awaitable<std::optional<ClassifiedItem>> ask_about(RunContext ctx, ToScore item) {
    std::string id = item.downloaded.item.id;
    auto ask = or_reported(ctx, std::move(id), ask_worker(ctx, std::move(item)));
    auto asked = co_await std::move(ask);
    co_return asked ? std::move(*asked) : std::nullopt;
}

}  // namespace

namespace {

// The record of a scored item, once one of the worker's slots is free.
asio::awaitable<void> record_when_free(RunContext ctx, std::optional<ClassifiedItem> item,
                                       std::shared_ptr<async::Slots> slots) {
    if (!item) co_return;
    auto take = slots->take();
    auto held = co_await std::move(take);
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, record_beside(std::move(ctx), std::move(*item), slots, std::move(held)), asio::detached);
}

}  // namespace

asio::awaitable<void> classify_stage(RunContext ctx, std::shared_ptr<ClassifyChannel> in) {
    using namespace asio::experimental::awaitable_operators;
    struct Done {
        ClassifyChannel& in;
        ~Done() { in.receiver_done(); }
    } done{*in};
    auto slots = std::make_shared<async::Slots>(kRecordsInFlight);
    // While the worker scores an item, the next one is looked up (its manual
    // decision, the score cache) and the one before waits for its record's
    // slot: done between replies, they left the worker's threads without a
    // request for half of the time.
    std::optional<LookedUpScores> ahead;
    std::optional<ClassifiedItem> scored;  // not yet handed to its record
    for (;;) {
        if (ctx.job->is_cancelled()) break;
        std::optional<LookedUpScores> looked = std::exchange(ahead, std::nullopt);
        if (!looked) {
            // Its record first: the channel may keep this worker waiting.
            auto record = record_when_free(ctx, std::exchange(scored, std::nullopt), slots);
            co_await std::move(record);
            auto recv = in->channel.receive();
            auto item = co_await std::move(recv);
            if (!item) break;
            if (ctx.job->is_cancelled()) break;
            auto look = look_up_item(ctx, std::move(*item));
            looked = co_await std::move(look);
            if (!looked) continue;
        }
        if (auto* ready = std::get_if<ClassifiedItem>(&*looked)) {
            auto record = record_when_free(ctx, std::exchange(scored, std::move(*ready)), slots);
            co_await std::move(record);
            continue;
        }
        auto ask = ask_about(ctx, std::get<ToScore>(std::move(*looked)));
        auto peek = look_up_queued(ctx, in);
        auto record = record_when_free(ctx, std::exchange(scored, std::nullopt), slots);
        auto all = std::move(record) && std::move(ask) && std::move(peek);
        auto [answered, peeked] = co_await std::move(all);
        scored = std::move(answered);
        ahead = std::move(peeked);
    }
    auto record = record_when_free(ctx, std::move(scored), slots);
    co_await std::move(record);
    // The worker ends after its records (every slot back), so the run's end
    // still means every item recorded.
    std::vector<async::Slots::Held> all;
    while (all.size() < kRecordsInFlight) {
        auto take = slots->take();
        all.push_back(co_await std::move(take));
    }
}

}  // namespace gf::curator
