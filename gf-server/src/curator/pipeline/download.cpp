#include "curator/pipeline/download.hpp"

#include "curator/pipeline/cache_file.hpp"
#include "curator/pipeline/catalog_write.hpp"
#include "curator/pipeline/emit.hpp"
#include "curator/pipeline/keep_reject.hpp"
#include "curator/pipeline/record.hpp"
#include "curator/pipeline/run_end.hpp"

#include "core/json_text.hpp"
#include "gf/async/blocking.hpp"
#include "gf/async/slots.hpp"
#include "gf/async/race.hpp"
#include "gf/client/source.hpp"
#include "store/catalog.hpp"
#include "store/items.hpp"
#include "store/pool.hpp"

#include <fmt/format.h>

namespace gf::curator {

namespace fs = std::filesystem;

namespace {

std::string served_name(const fs::path& p) { return "/cache/" + p.filename().string(); }

asio::awaitable<void> count_error(CuratorJob& job) {
    auto op = job.stats.write();
    auto st = co_await std::move(op);
    ++st->errors;
}

store::FetchedItem fetched_record(const client::SourceItem& item, const std::string& sha, const fs::path& path,
                                  const client::FetchedImage& img) {
    store::FetchedItem f;
    const auto colon = item.id.find(':');
    f.source = colon == std::string::npos ? item.id : item.id.substr(0, colon);
    f.source_item_id = item.id;
    f.image_url = item.image_url;
    f.ext = cache_extension(item.ext);
    f.meta_json = core::to_sorted_json(item.meta);
    f.sha256 = sha;
    f.local_path = path.string();
    f.served_url = img.served_url;
    f.is_thumbnail = img.is_thumbnail;
    for (const auto& t : item.tags) f.tags.push_back(store::TagEntry{t, std::nullopt});
    return f;
}

// Cache hit: counted, entered in the job and announced as downloaded.
asio::awaitable<DownloadedItem> reuse_cached(RunContext& ctx, client::SourceItem& item, const CachedFile& cached) {
    const bool thumb = cached.is_thumbnail;
    const fs::path path = cached.path;
    const std::string url = served_name(path);
    {
        auto op = ctx.job->stats.write();
        auto st = co_await std::move(op);
        ++st->downloaded;
        ++st->from_cache;
    }
    {
        auto op = ctx.job->items.write();
        auto items = co_await std::move(op);
        if (auto it = items->find(item.id); it != items->end()) {
            it->second.local_path = path;
            it->second.url = url;
            it->second.stage = ItemStage::downloaded;
            it->second.is_thumbnail = thumb;
            it->second.from_cache = true;
        }
    }
    ItemFacts facts;
    facts.stage = ItemStage::downloaded;
    facts.url = url;
    auto emit = emit_item(ctx, item, std::move(facts));
    co_await std::move(emit);
    co_return DownloadedItem{std::move(item), path, url};
}

}  // namespace

asio::awaitable<std::vector<QueuedDownload>> look_up_page(RunContext ctx, std::vector<client::SourceItem> items) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(item.id);
    auto lookup = async::run_blocking([catalog = ctx.catalog, cache_dir = ctx.cache_dir,
                                       ids = std::move(ids)] {
        std::vector<std::optional<CachedFile>> found(ids.size());
        // A catalog error reads as an item never registered: it is fetched.
        auto guard = store::read_catalog(*catalog);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto row = store::item_by_source_id(guard.connection(), ids[i]);
            if (!row || !*row || !(*row)->local_path) continue;
            if (auto file = find_cached_file(cache_dir, *(*row)->local_path))
                found[i] = CachedFile{std::move(*file), (*row)->is_thumbnail};
        }
        return found;
    });
    auto found = co_await std::move(lookup);
    std::vector<QueuedDownload> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        QueuedDownload q{std::move(items[i]), std::nullopt};
        // The pool's own failure leaves every item to be fetched.
        if (found && i < found->size()) q.cached = std::move((*found)[i]);
        out.push_back(std::move(q));
    }
    co_return out;
}

asio::awaitable<LookedUp> look_up_download(RunContext ctx, QueuedDownload queued) {
    if (!queued.cached) co_return std::move(queued.item);
    auto reuse = reuse_cached(ctx, queued.item, *queued.cached);
    co_return co_await std::move(reuse);
}

asio::awaitable<DownloadStart> fetch_download(RunContext ctx, client::SourceItem item, StageTimes times) {
    auto& job = *ctx.job;
    stamp(times.requested, times.on);
    auto fetch = ctx.source->fetch_image(item, false);
    auto cancelled = job.wait_cancelled();
    auto raced_op = async::race(std::move(fetch), std::move(cancelled));
    auto raced = co_await std::move(raced_op);
    if (raced.index() == 1) co_return std::monostate{};
    auto& fetched = std::get<0>(raced);
    if (!fetched) {
        auto err = count_error(job);
        co_await std::move(err);
        emit_log(ctx, "warn",
                 fmt::format("image download failed: {} \u2014 {} (CDN nodes may be blocked; try CDN_BASE_URL or VPN)",
                             item.id, fetched.error().text()));
        auto note = note_no_image(ctx, item.id, "the download failed: " + fetched.error().text());
        co_await std::move(note);
        co_return std::monostate{};
    }
    if (job.is_cancelled()) co_return std::monostate{};
    stamp(times.fetched, times.on);
    co_return FetchedDownload{std::move(item), std::move(*fetched), times};
}

namespace {

struct Stored {
    std::string sha256;
    fs::path path;
    bool written = false;                    // named here: its folder still to be synced
    std::optional<std::string> write_error;  // the item leaves the run
};

// Hash, name, write and sync the file; the folder's sync comes after, outside
// the file's slot. The registration waits for both, so the catalog can only
// name a file already synced under its final name.
Stored store_file(const RunContext& ctx, const client::SourceItem& item, const client::FetchedImage& image,
                  StageTimes& times) {
    Stored s;
    stamp(times.pool_start, times.on);
    s.sha256 = sha256_hex(image.bytes);
    stamp(times.hashed, times.on);
    s.path = ctx.cache_dir / cache_file_name(s.sha256, item.ext);
    // An existing file of another length is a leftover of an interrupted or
    // foreign write: rewrite it rather than serve a broken image.
    std::error_code ec;
    const auto size = fs::file_size(s.path, ec);
    if (ec || size != image.bytes.size()) {
        if (auto written = write_file_named(s.path, image.bytes, &times); !written) {
            s.write_error = written.error().message();
            return s;
        }
        s.written = true;
    }
    return s;
}

// The files being written and synced at once, across every worker and run.
// A worker keeps many fetched images finishing; unbounded, their syncs
// filled the blocking pool's queue, and registrations and the library's
// reads waited behind them. Waiting here holds no pool thread. As many as
// the pool has threads (twice its writer slots): syncs side by side end in
// one commit of the file system, and fewer left the last images of a run
// waiting for their turn.
std::size_t file_slot_count() { return 2 * store::pool::writer_slots(); }

async::Slots& file_slots() {
    static auto* made = new async::Slots(file_slot_count());
    return *made;
}

}  // namespace

asio::awaitable<std::optional<DownloadedItem>> finish_download(RunContext ctx, FetchedDownload fetched) {
    auto& job = *ctx.job;
    auto& item = fetched.item;
    auto& image = fetched.image;
    auto& times = fetched.times;
    stamp(times.finishing, times.on);
    std::expected<Stored, async::TaskError> done;
    {
        auto take = file_slots().take();
        auto held = co_await std::move(take);
        auto task = async::run_blocking(
            [&ctx, &item, &image, &times] { return store_file(ctx, item, image, times); });
        done = co_await std::move(task);
    }
    stamp(times.pool_back, times.on);
    // The names of files written side by side are made durable by one sync
    // of their folder between them, waited for without a pool thread: each
    // file holding its slot through a sync of its own kept the slots (and
    // the pool's threads) from the next files.
    if (done && !done->write_error && done->written) {
        auto folder = sync_cache_folder(done->path);
        auto synced = co_await std::move(folder);
        if (!synced) done->write_error = synced.error().message();
        stamp(times.folder_synced, times.on);
    }
    if (!done || done->write_error) {
        const std::string why = done ? *done->write_error : done.error().message;
        auto err = count_error(job);
        co_await std::move(err);
        emit_log(ctx, "warn", fmt::format("disk write failed: {} \u2014 {}", item.id, why));
        if (job.cache_write_failures.fetch_add(1) == 0) {
            std::lock_guard lock(job.cache_failure_mu);
            job.first_cache_failure = why;
        }
        auto note = note_no_image(ctx, item.id, "the image could not be saved: " + why);
        co_await std::move(note);
        co_return std::nullopt;
    }
    image.bytes = std::string();  // the bytes are on disk; do not hold them through the event

    const fs::path path = std::move(done->path);
    const std::string url = served_name(path);
    // Registered before anything else is said about the item: one that the
    // catalog could not take leaves the run as a failure, never as a
    // downloaded (and later kept) image the library does not have.
    auto record = fetched_record(item, done->sha256, path, image);
    auto registering = write_until_saved<void>(ctx.job, [&ctx, &record] {
        return store::pool::register_item(ctx.catalog, record, write_cancel_of(ctx));
    });
    auto registered = co_await std::move(registering);
    stamp(times.registered, times.on);
    {
        auto op = job.stats.write();
        auto st = co_await std::move(op);
        ++st->downloaded;
    }
    {
        auto op = job.items.write();
        auto items = co_await std::move(op);
        if (auto it = items->find(item.id); it != items->end()) {
            it->second.local_path = path;
            it->second.url = url;
            it->second.stage = ItemStage::downloaded;
            it->second.served_url = image.served_url;
            it->second.is_thumbnail = image.is_thumbnail;
        }
    }
    if (!registered) {
        auto report = report_catalog_failure(ctx, item.id, std::move(registered.error().message));
        co_await std::move(report);
        {
            auto op = job.items.write();
            auto items = co_await std::move(op);
            if (auto it = items->find(item.id); it != items->end())
                it->second.flags = std::vector<std::string>{kNotSaved};
        }
        ItemFacts failed;
        failed.stage = ItemStage::downloaded;
        failed.url = url;
        failed.flags = {kNotSaved};
        auto emit = emit_item(ctx, item, std::move(failed));
        co_await std::move(emit);
        co_return std::nullopt;
    }

    stamp(times.counted, times.on);
    ItemFacts facts;
    facts.stage = ItemStage::downloaded;
    facts.url = url;
    auto emit = emit_item(ctx, item, std::move(facts));
    co_await std::move(emit);
    stamp(times.emitted, times.on);
    log_stage_times(item.id, times);
    co_return DownloadedItem{std::move(item), path, url};
}

}  // namespace gf::curator
