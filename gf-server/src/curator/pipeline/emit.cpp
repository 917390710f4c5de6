/*
 * Builds a run's events from its context and hands them to the job's send. The log functions
 * return at once, while the item and status ones are coroutines that first await the worker's
 * answer or the stats lock.
 */
#include "curator/pipeline/emit.hpp"

#include "curator/worker/py_worker.hpp"

namespace gf::curator {

void emit_log(const RunContext& ctx, std::string level, std::string message) {
    ctx.job->send(LogEvent{std::move(level), std::move(message)});
}

void emit_page_log(const RunContext& ctx, std::string level, std::string message, std::uint64_t branch,
                   std::uint64_t page) {
    ctx.job->send(LogEvent{std::move(level), std::move(message), branch, page});
}

// `ctx` and `hit` are references read again after the wait, so the caller must keep both alive
// until this completes.
asio::awaitable<void> emit_item(const RunContext& ctx, const client::SourceItem& hit, ItemFacts f) {
    bool available = false;
    if (ctx.worker) {
        auto op = ctx.worker->is_available();
        available = co_await std::move(op);
    }
    ItemEvent e;
    e.id = hit.id;
    e.stage = f.stage;
    e.url = std::move(f.url);
    e.category_tags = hit.tags;
    e.meta = hit.meta;
    e.class_result = std::move(f.class_result);
    e.scores = std::move(f.scores);
    e.phash = std::move(f.phash);
    e.keep = f.keep;
    e.flags = std::move(f.flags);
    e.needs_review = f.needs_review;
    e.undecided = f.undecided;
    e.worker_available = available;
    ctx.job->send(std::move(e));
}

asio::awaitable<void> emit_status(CuratorJob& job) {
    // The copy lets the read lock go at the end of the block, before the event is sent.
    RunStats copy;
    {
        auto op = job.stats.read();
        auto st = co_await std::move(op);
        copy = *st;
    }
    job.send(StatusEvent{copy});
}

}  // namespace gf::curator
