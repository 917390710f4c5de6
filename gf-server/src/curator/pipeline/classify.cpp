#include "curator/pipeline/classify.hpp"

#include "curator/pipeline/record.hpp"
#include "curator/pipeline/score_columns.hpp"

#include "curator/worker/py_worker.hpp"
#include "gf/async/race.hpp"
#include "gf/log/log.hpp"
#include "store/pool.hpp"

namespace gf::curator {

namespace {

asio::awaitable<void> count_classified(CuratorJob& job, bool from_cache) {
    auto op = job.stats.write();
    auto st = co_await std::move(op);
    ++st->classified;
    if (from_cache) ++st->scores_from_cache;
}

}  // namespace

asio::awaitable<void> classify_item(RunContext ctx, DownloadedItem downloaded) {
    auto& job = *ctx.job;
    if (!job.params.classify) {
        auto rec = record_item(ctx, RecordInput{std::nullopt, std::move(downloaded), false, true});
        co_await std::move(rec);
        co_return;
    }
    bool manual_reject = false;
    {
        auto op = job.manual_decisions.read();
        auto md = co_await std::move(op);
        if (auto it = md->find(downloaded.item.id); it != md->end()) manual_reject = !it->second;
    }
    if (manual_reject) {
        auto rec = record_item(ctx, RecordInput{std::nullopt, std::move(downloaded), true, true});
        co_await std::move(rec);
        co_return;
    }
    std::string model_version;
    {
        auto op = ctx.model_version->read();
        auto mv = co_await std::move(op);
        model_version = *mv;
    }
    if (model_version != "unknown") {
        auto lookup = store::pool::cached_scores(ctx.catalog, downloaded.item.id, model_version);
        auto row = co_await std::move(lookup);
        const bool hit = row && *row && is_cache_hit(**row);
        log::debug("Gleanfold::curator::pipeline", "score cache check",
                   {{"id", downloaded.item.id}, {"mv", model_version}, {"hit", hit}});
        if (hit) {
            auto out = output_from_cache(downloaded.item.id, **row);
            auto count = count_classified(job, true);
            co_await std::move(count);
            auto rec = record_item(ctx, RecordInput{std::move(out), std::move(downloaded), false, true});
            co_await std::move(rec);
            co_return;
        }
    }

    auto ask = ctx.worker->classify(downloaded.item.id, downloaded.path);
    auto cancelled = job.wait_cancelled();
    auto raced_op = async::race(std::move(ask), std::move(cancelled));
    auto raced = co_await std::move(raced_op);
    if (raced.index() == 1) co_return;
    auto& reply = std::get<0>(raced);
    auto count = count_classified(job, false);
    co_await std::move(count);
    RecordInput in{std::nullopt, std::move(downloaded), false, true};
    if (reply) {
        in.scores_match_run_model = reply->model_version == model_version;
        in.output = std::move(reply->output);
    } else {
        in.unscored_reason = std::move(reply.error());
    }
    auto rec = record_item(ctx, std::move(in));
    co_await std::move(rec);
}

}  // namespace gf::curator
