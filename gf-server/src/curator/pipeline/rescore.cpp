/*
 * Applies the keep rule again to scores a job already holds, then publishes what changed. One pass
 * under the item table's write lock re-decides the items, tallies the outcomes and collects the
 * flips. The settings and the run stats are then written under their own locks, one after the
 * other. Events go out last, from local copies, when none of these locks is held.
 */
#include "curator/pipeline/rescore.hpp"

#include "curator/pipeline/record.hpp"

#include <utility>
#include <vector>

namespace gf::curator {

asio::awaitable<RescoreTotals> rescore_job(std::shared_ptr<CuratorJob> job, DecisionSettings settings,
                                           worker::ScoreState state) {
    RescoreTotals totals;
    std::vector<DecisionEvent> flipped;
    {
        auto op = job->items.write();
        auto items = co_await std::move(op);
        for (auto& [id, item] : *items) {
            if (item.stage != ItemStage::classified) continue;
            if (!item.manual) {
                // Taken before the item is rewritten, so that the comparison below sees the old
                // outcome.
                const bool was_kept = item.kept();
                blend_score(settings, item.scores);
                KeepDecision d = decide(settings, item.scores, item.class_result, state, item.worker_error);
                item.needs_review = d.needs_review;
                // The near-duplicate test is the record step's, not the rule's:
                // its reason stays with the item whatever the new thresholds say.
                if (d.keep) {
                    item.flags.reset();
                } else {
                    if (item.dup_of) d.reasons.push_back(dup_reason(*item.dup_of));
                    item.flags = std::move(d.reasons);
                }
                if (d.keep != was_kept) {
                    ++totals.changed;
                    flipped.push_back(DecisionEvent{id, d.keep});
                }
            }
            // Undecided items enter neither count, so kept plus rejected can be less than the
            // classified items: ten classified with two undecided and five kept give three
            // rejected. The review count below still includes them.
            if (item.undecided) {
                // Still not decided in the catalog: neither kept nor rejected.
            } else if (item.kept()) {
                ++totals.kept;
            } else {
                ++totals.rejected;
            }
            if (item.needs_review) ++totals.needs_review;
        }
    }
    {
        auto op = job->settings.write();
        auto current = co_await std::move(op);
        *current = settings;
    }
    {
        auto op = job->stats.write();
        auto st = co_await std::move(op);
        st->kept = totals.kept;
        st->rejected = totals.rejected;
    }
    for (auto& e : flipped) job->send(std::move(e));
    RunStats snapshot;
    {
        auto op = job->stats.read();
        auto st = co_await std::move(op);
        snapshot = *st;
    }
    job->send(StatusEvent{snapshot});
    co_return totals;
}

}  // namespace gf::curator
