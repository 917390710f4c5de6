/*
 * Takes a downloaded item to its scores and then to its record, in three steps. look_up_scores
 * settles what needs no worker: classification switched off, a manual reject or a cached score.
 * What is left comes out as ToScore for ask_worker, whose result, like the settled items, goes to
 * record_classified. The steps share the job's stats and manual decisions and the run's model
 * version, which a reply from a restarted worker may change midway.
 */
#include "curator/pipeline/classify.hpp"

#include "curator/pipeline/emit.hpp"
#include "curator/pipeline/record.hpp"
#include "curator/pipeline/score_columns.hpp"
#include "curator/pipeline/stage_times.hpp"

#include "curator/worker/py_worker.hpp"
#include "gf/async/race.hpp"
#include "gf/log/log.hpp"
#include "store/pool.hpp"

#include <fmt/format.h>

namespace gf::curator {

namespace {

asio::awaitable<void> count_classified(CuratorJob& job, bool from_cache) {
    auto op = job.stats.write();
    auto st = co_await std::move(op);
    ++st->classified;
    if (from_cache) ++st->scores_from_cache;
}

// A worker started during the run (after a crash or a wedge kill) loads the
// detector file as it is then; "Train detector" replaces that file in place.
// The run cannot go back to the detector it started with, so it takes the
// new one from here on, says so, and stores the scores under it. True when
// the reply's model is the run's.
asio::awaitable<bool> adopt_model_of(RunContext& ctx, const worker::ClassifyReply& reply) {
    // A reply that cannot name its model neither matches the run's nor replaces it.
    if (reply.model_version == "unknown") co_return false;
    {
        // The usual case, an unchanged model, needs the shared lock only.
        auto op = ctx.model_version->read();
        auto mv = co_await std::move(op);
        if (*mv == reply.model_version) co_return true;
    }
    std::string before;
    {
        auto op = ctx.model_version->write();
        auto mv = co_await std::move(op);
        // Checked again because the lock was free in between: another reply may have adopted the
        // same model already, and the change must be announced once.
        if (*mv == reply.model_version) co_return true;
        // Keeps a late reply from turning the run back. If the run is at generation 3, a reply of
        // generation 2 with another model is refused, and its scores are marked as not the run
        // model's.
        if (reply.generation <= ctx.job->model_generation.load()) co_return false;
        before = std::exchange(*mv, reply.model_version);
        // Stored while the write lock is still held, so the next reply to get the lock compares
        // itself with the generation that belongs to the current version.
        ctx.job->model_generation.store(reply.generation);
    }
    log::warn("Gleanfold::curator::pipeline", "the worker came back with another scoring model",
              {log::display("was", before), log::display("now", reply.model_version)});
    emit_log(ctx, "warn",
             fmt::format("the worker restarted with another detector: items from here on are decided by {} and "
                         "their scores stored under it (this run started with {})",
                         reply.model_version, before));
    co_return true;
}

}  // namespace

namespace {

asio::awaitable<bool> rejected_by_hand(CuratorJob& job, const std::string& id) {
    auto op = job.manual_decisions.read();
    auto md = co_await std::move(op);
    auto it = md->find(id);
    // True only for an explicit reject: an item with no decision, or one kept by hand, gives
    // false.
    co_return it != md->end() && !it->second;
}

}  // namespace

asio::awaitable<LookedUpScores> look_up_scores(RunContext ctx, DownloadedItem downloaded) {
    auto& job = *ctx.job;
    if (!job.params.classify) co_return ClassifiedItem{RecordInput{std::nullopt, std::move(downloaded), false, true}, {}};
    ClassifyTimes times;
    times.on = stage_times_on();
    stamp(times.taken, times.on);
    auto manual = rejected_by_hand(job, downloaded.item.id);
    // Asked before the cache and the worker, so a hand-rejected item costs neither a catalog read
    // nor a scoring.
    if (co_await std::move(manual))
        co_return ClassifiedItem{RecordInput{std::nullopt, std::move(downloaded), true, true}, {}};
    // Copied out so that the lock is not held through the catalog read, which would keep
    // adopt_model_of waiting.
    std::string model_version;
    {
        auto op = ctx.model_version->read();
        auto mv = co_await std::move(op);
        model_version = *mv;
    }
    // Cached scores are looked up by model version, so without a known one there is nothing to
    // match.
    if (model_version != "unknown") {
        auto lookup = store::pool::cached_scores(ctx.catalog, downloaded.item.id, model_version);
        auto row = co_await std::move(lookup);
        // A failed catalog read counts as a miss, and the item goes to the worker.
        const bool hit = row && *row && is_cache_hit(**row);
        log::debug("Gleanfold::curator::pipeline", "score cache check",
                   {{"id", downloaded.item.id}, {"mv", model_version}, {"hit", hit}});
        if (hit) {
            auto out = output_from_cache(downloaded.item.id, **row);
            auto count = count_classified(job, true);
            co_await std::move(count);
            co_return ClassifiedItem{RecordInput{std::move(out), std::move(downloaded), false, true}, {}};
        }
    }
    co_return ToScore{std::move(downloaded), times};
}

asio::awaitable<std::optional<ClassifiedItem>> ask_worker(RunContext ctx, ToScore item) {
    auto& job = *ctx.job;
    DownloadedItem downloaded = std::move(item.downloaded);
    ClassifyTimes times = item.times;
    // The look-up may have run while the item before was being scored.
    auto manual = rejected_by_hand(job, downloaded.item.id);
    if (co_await std::move(manual))
        co_return ClassifiedItem{RecordInput{std::nullopt, std::move(downloaded), true, true}, {}};
    auto ask = ctx.worker->classify(downloaded.item.id, downloaded.path);
    auto cancelled = job.wait_cancelled();
    auto raced_op = async::race(std::move(ask), std::move(cancelled));
    auto raced = co_await std::move(raced_op);
    // Index 1 is the cancellation: the item gets neither a count nor a record.
    if (raced.index() == 1) co_return std::nullopt;
    auto& reply = std::get<0>(raced);
    auto count = count_classified(job, false);
    co_await std::move(count);
    RecordInput in{std::nullopt, std::move(downloaded), false, true};
    if (reply) {
        // Settled before the record is made, as the record needs to know whether these scores
        // belong to the run's model.
        auto adopt = adopt_model_of(ctx, *reply);
        in.scores_match_run_model = co_await std::move(adopt);
        in.scores_model = reply->model_version;
        times.written = stage_at(reply->written);
        times.replied = stage_at(reply->replied);
        in.output = std::move(reply->output);
    } else {
        // `output` stays empty, and the item still goes on to its record, with the reason in place
        // of scores.
        in.unscored_reason = std::move(reply.error());
    }
    co_return ClassifiedItem{std::move(in), times};
}

asio::awaitable<void> record_classified(RunContext ctx, ClassifiedItem item) {
    // Copied first, because the item is moved into record_item and the log line below still needs
    // its id.
    std::string id = item.in.downloaded.item.id;
    const ClassifyTimes times = item.times;
    auto rec = record_item(ctx, std::move(item.in));
    co_await std::move(rec);
    // Set only from a worker's reply, so items settled without one log no times.
    if (times.written != 0) {
        ClassifyTimes recorded = times;
        stamp(recorded.recorded, recorded.on);
        log_classify_times(id, recorded);
    }
}

}  // namespace gf::curator
