/*
 * Drives a curate run as a set of coroutines. One search task per planned branch feeds pages into
 * a shared channel; the run body matches them, looks the hits up in the catalog and passes them to
 * a download pool, which is linked to a classify pool by a further channel. Once both pools have
 * ended, the run is settled, marked finished and its closing events are sent. The tasks share the
 * job's state behind awaitable locks. A process-wide registry counts the tasks, so that a shutdown
 * can cancel the jobs and wait for the count to reach zero.
 */
#include "curator/pipeline/run.hpp"

#include "curator/pipeline/thrown_text.hpp"
#include "curator/pipeline/emit.hpp"
#include "curator/pipeline/planning.hpp"
#include "curator/pipeline/run_end.hpp"
#include "curator/pipeline/stages.hpp"
#include "curator/pipeline/stage_times.hpp"

#include "curator/worker/protocol.hpp"
#include "curator/worker/py_worker.hpp"
#include "gf/async/race.hpp"
#include "gf/client/settings.hpp"
#include "gf/client/source.hpp"
#include "gf/dork/match.hpp"
#include "gf/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <limits>
#include <set>
#include <unordered_set>

namespace gf::curator {

namespace {

constexpr const char* kTarget = "Gleanfold::curator::pipeline";

// The tags a branch's own search already filtered on count as present.
struct BranchTags {
    // References only: both sets must outlive the object. match_page builds it as a temporary for
    // a single call.
    const std::set<std::string>& hit;
    const std::set<std::string>& implied;
    bool contains(const std::string& w) const { return hit.contains(w) || implied.contains(w); }
};

// The strings have the form the query's own terms take in the match. A creator with service `a`
// and id `7` gives `creator:a:7`, one without a service gives `creator:7`.
std::set<std::string> implied_tags_of(const client::SearchQuery& q) {
    std::set<std::string> out;
    if (q.tag) out.insert(*q.tag);
    if (q.source) out.insert("source:" + *q.source);
    if (q.creator) {
        if (q.creator->service.empty())
            out.insert("creator:" + q.creator->id);
        else
            out.insert("creator:" + q.creator->service + ":" + q.creator->id);
    }
    return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

// Counts the workers of a run down; the run waits for zero.
struct WaitGroup {
    explicit WaitGroup(std::size_t n) : left(n) {}
    std::atomic<std::size_t> left;
    async::LatchedNotifier all_done;
    void done() {
        // fetch_sub returns the count before the subtraction, so 1 marks the last worker out: with
        // 10 downloaders and 4 classifiers the fourteenth call wakes the run. A group that started
        // at zero would never be set; both pool sizes are at least 1.
        if (left.fetch_sub(1) == 1) all_done.set();
    }
};

// Every task of every run, so that the shutdown can stop them all and wait
// for the last one before the objects they use go away. Never destroyed: a
// task may end while the process exits.
struct LiveRuns {
    std::mutex mu;
    // Weak, so that the registry keeps no ended job in memory. Expired entries are dropped at the
    // next start_run.
    std::vector<std::weak_ptr<CuratorJob>> jobs;  // guarded by mu
    std::atomic<std::size_t> tasks{0};
};

LiveRuns& live_runs() {
    static auto* runs = new LiveRuns;
    return *runs;
}

// Counts one task of a run from its spawn to the end of its frame.
struct LiveTask {
    LiveTask() { live_runs().tasks.fetch_add(1); }
    // A copy would be counted down without having been counted up.
    LiveTask(const LiveTask&) = delete;
    ~LiveTask() { live_runs().tasks.fetch_sub(1); }
};

asio::awaitable<void> add_errors(CuratorJob& job);

// A task that fails unexpectedly (the stages catch what one item's step
// throws, so this is what escaped them) is logged and counted in the run's
// errors, and still counted out.
asio::awaitable<void> guarded(asio::awaitable<void> body, std::shared_ptr<WaitGroup> wg,
                              std::shared_ptr<CuratorJob> job, std::shared_ptr<LiveTask> live) {
    // co_await is not allowed inside a catch handler, so the exception is carried out of it and
    // dealt with afterwards.
    std::exception_ptr thrown;
    try {
        co_await std::move(body);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) {
        const std::string what = thrown_text(thrown);
        log::error(kTarget, "curate run task failed", {{"error", what}});
        if (job) {
            auto e = add_errors(*job);
            co_await std::move(e);
            job->send(LogEvent{"error", "a run task failed: " + what});
        }
    }
    // Reached whether the body returned or threw. A pool task that left without it would keep
    // run_curate waiting for all_done.
    if (wg) wg->done();
    (void)live;
}

// A null `wg` leaves the task out of the run's own wait, as with the ticker and the search tasks,
// while its LiveTask still counts for the shutdown. The LiveTask is made before the spawn, so the
// count already covers a task that has not begun. Each task has a strand of its own: tasks can run
// in parallel, but one task never runs on two threads at once.
void spawn_on_strand(asio::any_io_executor ex, asio::awaitable<void> body, std::shared_ptr<WaitGroup> wg,
                     std::shared_ptr<CuratorJob> job) {
    asio::co_spawn(asio::make_strand(ex),
                   guarded(std::move(body), std::move(wg), std::move(job), std::make_shared<LiveTask>()),
                   asio::detached);
}

// The worker's warm-up can take minutes; a stop must not wait for it, and an
// abandoned start frees the worker slot for the next run at once.
asio::awaitable<std::optional<std::optional<boost::json::value>>> warm_up_unless_cancelled(
    std::shared_ptr<worker::PyWorker> worker, std::shared_ptr<CuratorJob> job) {
    auto warm = worker->warm_up();
    auto cancelled = job->wait_cancelled();
    auto raced_op = async::race(std::move(warm), std::move(cancelled));
    auto raced = co_await std::move(raced_op);
    // Index 1 is the cancellation. The outer empty optional therefore means "stopped", while the
    // inner one is the warm-up's own result, which may be empty without the run having been
    // stopped.
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
}

asio::awaitable<void> add_errors(CuratorJob& job) {
    auto op = job.stats.write();
    auto st = co_await std::move(op);
    ++st->errors;
}

}  // namespace

// Text that is not a whole number from 1 to `max` gives `def`, not the nearest limit. With max 64
// and default 10, "+8" gives 8, while "0", "65", "8x" and a lone "+" give 10.
std::size_t parse_concurrency(std::optional<std::string_view> text, std::size_t max, std::size_t def) {
    if (!text) return def;
    auto v = *text;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return def;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return def;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, because n * 10 + d fits only while n <= (max - d) /
        // 10. Unsigned arithmetic would otherwise wrap, and a huge number could come out as a
        // small one within the range.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return def;
        n = n * 10 + d;
    }
    if (n < 1 || n > max) return def;
    return static_cast<std::size_t>(n);
}

namespace {
// The view points into the environment's own storage and holds only while the variable is left
// unchanged. The callers parse it at once.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}
}  // namespace

std::size_t download_concurrency() { return parse_concurrency(env("DOWNLOAD_CONCURRENCY"), 64, 10); }
std::size_t classify_concurrency() { return parse_concurrency(env("CLASSIFY_CONCURRENCY"), 32, 4); }

namespace {

// What each branch adds to an item's tags when it is matched against the
// whole query, or the unknown source that fails the run.
std::expected<std::vector<std::set<std::string>>, std::string> branch_tags(RunContext& ctx, const BranchPlan& plan) {
    for (const auto& w : plan.warnings) emit_log(ctx, "warn", w);
    // Sorted for the binary_search below, and freed of duplicates for the list in the error text.
    auto names = ctx.source->source_names();
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& b : plan.branches)
        if (b.source && !std::binary_search(names.begin(), names.end(), *b.source))
            return std::unexpected(
                fmt::format("unknown source `{}` \u2014 available: {}", *b.source, join(names, ", ")));
    // Entry i belongs to plan.branches[i]; run_curate picks the set by the branch number that
    // comes with each page.
    std::vector<std::set<std::string>> implied;
    std::vector<std::string> described;
    for (const auto& b : plan.branches) {
        implied.push_back(implied_tags_of(b));
        described.push_back(client::describe_query(b));
    }
    emit_log(ctx, "info", fmt::format("dork plan: {} branch(es) -> {}", plan.branches.size(), join(described, " | ")));
    for (const auto& w : ctx.source->warnings()) emit_log(ctx, "warn", w);
    return implied;
}

// Warms the worker up and fixes the run's model version; false when the run
// was stopped meanwhile.
asio::awaitable<bool> fix_model_version(RunContext& ctx, asio::any_io_executor ex) {
    auto strand = asio::make_strand(ex);
    auto warm = asio::co_spawn(strand, warm_up_unless_cancelled(ctx.worker, ctx.job), asio::use_awaitable);
    auto warmed = co_await std::move(warm);
    if (!warmed) co_return false;
    // An empty warm-up result is passed on as well; only a cancellation ends this step early.
    const std::string version = worker::model_version_of(*warmed);
    log::info(kTarget, "scoring model for this run", {log::display("model", version)});
    // Stored before run_curate spawns its pools, so the stages start with the version already in
    // place. A run that does not classify skips this step.
    auto op = ctx.model_version->write();
    auto mv = co_await std::move(op);
    *mv = version;
    co_return true;
}

struct PageMatches {
    std::vector<client::SourceItem> hits;
    bool go_on = true;  // false once the run halted or reached max_items
};

// The page's new matches, each counted, entered as pending and announced.
asio::awaitable<PageMatches> match_page(RunContext& ctx, const dork::DorkExpr& query,
                                        const std::set<std::string>& extra, std::uint64_t branch, std::uint64_t page_no,
                                        std::vector<client::SourceItem>& items,
                                        std::unordered_set<std::string>& seen) {
    auto job = ctx.job;
    PageMatches out;
    for (auto& hit : items) {
        // Tested for each hit, since a stop can arrive during the awaits of the previous one.
        if (job->is_halted()) {
            out.go_on = false;
            break;
        }
        // The set is shared by all branches and pages, so an item that two searches return is
        // counted and queued once.
        if (!seen.insert(hit.id).second) continue;
        // A hit's tag list need not repeat what the search filtered on. Without the implied tags,
        // a term such as `source:a` would fail for a hit that does not carry it as a tag.
        const bool ok = extra.empty() ? dork::matches_tags(query, hit.tags)
                                      : dork::matches_tags(query, BranchTags{hit.tags, extra});
        if (!ok) continue;
        std::uint64_t matched;
        {
            auto op = job->stats.read();
            auto st = co_await std::move(op);
            matched = st->matched;
        }
        // The limit is noticed only when a further match turns up. With max_items=5 the sixth
        // match stops the search and is not counted; a run with exactly five matches ends without
        // this log line.
        if (matched >= job->params.max_items) {
            job->stop_search();
            emit_log(ctx, "info", fmt::format("hit max_items={} \u2014 stopping", job->params.max_items));
            out.go_on = false;
            break;
        }
        {
            auto op = job->stats.write();
            auto st = co_await std::move(op);
            ++st->matched;
        }
        {
            // The entry is made before the hit is queued, because later steps find it by id:
            // note_no_image, for one, does nothing when the id is absent.
            auto op = job->items.write();
            auto table = co_await std::move(op);
            JobItem entry;
            entry.item = hit;
            entry.flags = std::vector<std::string>{"pending"};
            // The place within the page is the distance from the first element, so the third hit
            // gives 2. This relies on `items` neither growing nor being reordered during the loop.
            entry.search_order = search_order_of(branch, page_no, static_cast<std::uint64_t>(&hit - items.data()));
            (*table)[hit.id] = std::move(entry);
        }
        auto emit = emit_item(ctx, hit, ItemFacts{});
        co_await std::move(emit);
        log_queued(hit.id);
        // Moved only now: the table entry took a copy, and the event and the log line still needed
        // the hit.
        out.hits.push_back(std::move(hit));
    }
    co_return out;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_curate(RunContext& ctx, asio::any_io_executor ex) {
    auto job = ctx.job;
    const dork::DorkExpr query = job->params.dork;
    const auto plan = plan_branches(query, *ctx.source, client::max_or_branches());
    // An unknown source ends the run here, before any task is spawned, so there is nothing to
    // drain on that path.
    auto implied = branch_tags(ctx, plan);
    if (!implied) co_return std::unexpected(std::move(implied.error()));
    if (job->params.classify) {
        auto fix = fix_model_version(ctx, ex);
        // Stopped while the worker loads: no task was started, nothing to drain.
        if (!co_await std::move(fix)) co_return std::expected<void, std::string>{};
    }
    auto ticker_over = std::make_shared<async::LatchedNotifier>();
    spawn_on_strand(ex, stats_ticker(job, ticker_over), nullptr, job);

    // One sender per branch and one receiver, the loop below.
    auto search = std::make_shared<SearchChannel>(kSearchSlots, plan.branches.size(), 1);
    for (std::size_t i = 0; i < plan.branches.size(); ++i)
        spawn_on_strand(ex, search_task(plan.branches[i], i, job->params.max_pages, job, ctx.source, search), nullptr,
                        job);

    const std::size_t downloaders = download_concurrency();
    const std::size_t classifiers = classify_concurrency();
    // The last two arguments are the numbers of senders and receivers: this body feeds the
    // downloaders, and they feed the classifiers. They have to agree with the tasks spawned below,
    // since each side signs off by count.
    auto downloads = std::make_shared<DownloadChannel>(kDownloadSlots, 1, downloaders);
    auto classifies = std::make_shared<ClassifyChannel>(kClassifySlots, downloaders, classifiers);
    auto workers = std::make_shared<WaitGroup>(downloaders + classifiers);
    for (std::size_t i = 0; i < downloaders; ++i) spawn_on_strand(ex, download_stage(ctx, downloads, classifies), workers, job);
    for (std::size_t i = 0; i < classifiers; ++i) spawn_on_strand(ex, classify_stage(ctx, classifies), workers, job);

    std::unordered_set<std::string> seen;
    bool feeding = true;
    while (feeding) {
        auto recv = search->channel.receive();
        auto msg = co_await std::move(recv);
        // No message means that the channel is closed and no branch has another page to give.
        if (!msg) break;
        if (job->is_halted()) break;
        // A failed page costs one error and the run goes on with the next message. The text counts
        // from 1 and the event fields from 0, so branch 0, page 0 reads "search 1, page 1".
        if (!msg->result) {
            emit_page_log(ctx, "error",
                          fmt::format("search {}, page {} failed: {}", msg->branch + 1, msg->page + 1,
                                      msg->result.error().text()),
                          msg->branch, msg->page);
            auto e = add_errors(*job);
            co_await std::move(e);
            continue;
        }
        auto& page = *msg->result;
        if (page.raw_count == 0)
            emit_page_log(ctx, "info",
                          fmt::format("search {}, page {}: no more results", msg->branch + 1, msg->page + 1),
                          msg->branch, msg->page);
        {
            auto op = job->stats.write();
            auto st = co_await std::move(op);
            ++st->fetched_pages;
            st->source_items += page.items.size();
        }
        auto status = emit_status(*job);
        co_await std::move(status);

        // The page's matches, announced as pending, then looked up in the
        // catalog together and queued.
        auto matching = match_page(ctx, query, (*implied)[msg->branch], msg->branch, msg->page, page.items, seen);
        auto matches = co_await std::move(matching);
        // Only noted here, not acted on yet: hits matched before the limit are still looked up and
        // queued. With max_items=5 and three matched so far, a page of four matches queues two,
        // and the loop ends after them.
        feeding = matches.go_on;
        std::vector<client::SourceItem> matched_hits = std::move(matches.hits);
        if (matched_hits.empty()) continue;
        auto lookup = look_up_page(ctx, std::move(matched_hits));
        auto queued = co_await std::move(lookup);
        for (auto& q : queued) {
            auto send = downloads->channel.send(std::move(q));
            // A refused send means that the download side takes no more, so the rest of the page
            // and all later pages are given up.
            if (!co_await std::move(send)) {
                feeding = false;
                break;
            }
        }
    }

    // The search side is over: let the pools drain, refuse further pages.
    downloads->sender_done();
    // After an early exit, search tasks may still hold pages to send. Signing off as the receiver
    // lets them end instead of waiting for a reader.
    search->receiver_done();
    // Both pools must have ended before this returns, because finish_run reads the hashes and item
    // stages and expects them to be final.
    auto all_done = workers->all_done.wait();
    co_await std::move(all_done);
    ticker_over->set();
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run_job_task(RunContext ctx, asio::any_io_executor ex) {
    std::expected<void, std::string> outcome;
    try {
        auto run = run_curate(ctx, ex);
        outcome = co_await std::move(run);
        // Also runs after run_curate returned an error, but not when it threw.
        auto finish = finish_run(ctx);
        auto failure = co_await std::move(finish);
        // An error from the run itself takes precedence over the one finish_run reports.
        if (outcome && failure) outcome = std::unexpected(std::move(*failure));
    } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
    }
    RunStats final_stats;
    {
        // The flag is set and the copy taken under one lock, so the counters sent with `done`
        // already say finished. On failure the error event comes first, which leaves `done` as the
        // last event sent here.
        auto op = ctx.job->stats.write();
        auto st = co_await std::move(op);
        st->finished = true;
        final_stats = *st;
    }
    if (!outcome) ctx.job->send(JobErrorEvent{outcome.error()});
    ctx.job->send(DoneEvent{final_stats});
}

namespace {
// The unnamed parameter is held for its lifetime alone: it stays in the coroutine frame and counts
// the run as live until that frame is destroyed.
asio::awaitable<void> counted_run(RunContext ctx, asio::any_io_executor ex, std::shared_ptr<LiveTask>) {
    auto run = run_job_task(std::move(ctx), ex);
    co_await std::move(run);
}
}  // namespace

void start_run(asio::any_io_executor ex, RunContext ctx) {
    {
        auto& runs = live_runs();
        std::lock_guard lock(runs.mu);
        // Pruned at each start, so the list does not grow with every run the process has had.
        std::erase_if(runs.jobs, [](const std::weak_ptr<CuratorJob>& j) { return j.expired(); });
        runs.jobs.push_back(ctx.job);
    }
    // Counted before the spawn, so wait_for_runs cannot see zero while the coroutine is still
    // waiting for its first turn. The run's other tasks are spawned while this one is alive, so
    // the count does not touch zero in between either.
    auto live = std::make_shared<LiveTask>();
    asio::co_spawn(asio::make_strand(ex), counted_run(std::move(ctx), ex, std::move(live)), asio::detached);
}

void cancel_all_runs() {
    auto& runs = live_runs();
    // Held while the jobs are cancelled, so cancel() must not lead back into start_run on this
    // thread: the mutex is not recursive.
    std::lock_guard lock(runs.mu);
    for (auto& j : runs.jobs)
        if (auto job = j.lock()) job->cancel();
}

asio::awaitable<bool> wait_for_runs(std::chrono::steady_clock::duration bound) {
    using namespace std::chrono_literals;
    auto& runs = live_runs();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Polls every 10 ms. The count is tested before the deadline, so even a bound of zero gives
    // true when nothing is running, and the wait can exceed `bound` by about one pause.
    while (runs.tasks.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        auto pause = async::sleep_for(10ms);
        co_await std::move(pause);
    }
    co_return true;
}

std::size_t live_run_tasks() { return live_runs().tasks.load(); }

}  // namespace gf::curator
