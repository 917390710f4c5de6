/*
 * Records one item after the worker has had its turn, from scores to announcement. record_item
 * gathers the rule's answer, a possible original among the hashes recorded so far and a decision
 * by hand, lets plan_record combine them, then saves to the catalog, updates the job's item table
 * and counts, and emits the item. The save comes before the rest because a failed one changes what
 * is shown and counted. The job's shared tables sit behind asynchronous locks that are held for
 * short blocks, and errors are counted once per item along the way.
 */
#include "curator/pipeline/record.hpp"

#include "curator/pipeline/emit.hpp"
#include "curator/pipeline/keep_reject.hpp"
#include "curator/pipeline/record_plan.hpp"
#include "curator/pipeline/score_columns.hpp"
#include "curator/pipeline/unicode_space.hpp"

#include "curator/worker/py_worker.hpp"
#include "store/pool.hpp"
#include "gf/log/log.hpp"
#include "curator/pipeline/catalog_write.hpp"

#include <fmt/format.h>

#include <algorithm>


namespace gf::curator {

namespace {

// The walk is one XOR and one popcount per recorded item; without the CPU's
// popcount instruction (not in the x86-64 baseline) it is several times slower.
// ThreadSanitizer builds take the baseline: the clones' resolver runs while
// the program is still being loaded, and its instrumentation crashes there.
#if defined(__SANITIZE_THREAD__)
#define GF_POPCNT_CLONES
#else
#define GF_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#endif
// Returns the first index at or after from whose hash differs in at most bits positions, or n when
// there is none. For example 0xF0 and 0xF3 differ in two bits, so they match at a limit of 2 and
// not at 1.
GF_POPCNT_CLONES
std::size_t first_within(const std::uint64_t* b, std::size_t n, std::size_t from, std::uint64_t hash,
                         std::uint32_t bits) {
    for (std::size_t i = from; i < n; ++i)
        if (static_cast<std::uint32_t>(__builtin_popcountll(hash ^ b[i])) <= bits) return i;
    return n;
}

}  // namespace

std::optional<std::string> find_near_duplicate(const PhashIndex& recorded, const std::string& self,
                                               std::uint64_t hash, std::uint32_t bits) {
    const auto& b = recorded.bits;
    // The index holds parallel arrays, so a position in bits is also the position in ids. The walk
    // resumes one past each hit, because a hit may be the item itself from an earlier recording.
    for (std::size_t i = first_within(b.data(), b.size(), 0, hash, bits); i < b.size();
         i = first_within(b.data(), b.size(), i + 1, hash, bits))
        if (recorded.ids[i] != self) return recorded.ids[i];
    return std::nullopt;
}

// Among the matches not later in the search than this item, the one with the lowest order wins,
// not the closest hash. At order 7, matches with orders 9, 5 and 3 give the item at 3.
std::optional<std::string> find_original(const PhashIndex& recorded, const std::string& self, std::uint64_t hash,
                                         std::uint32_t bits, std::uint64_t order) {
    const auto& b = recorded.bits;
    std::optional<std::size_t> best;
    for (std::size_t i = first_within(b.data(), b.size(), 0, hash, bits); i < b.size();
         i = first_within(b.data(), b.size(), i + 1, hash, bits)) {
        // An equal order (a hit with no place in the search) goes by record order.
        if (recorded.orders[i] > order || recorded.ids[i] == self) continue;
        // The strict comparison leaves the earlier recorded item in place when two have the same
        // order.
        if (!best || recorded.orders[i] < recorded.orders[*best]) best = i;
    }
    if (!best) return std::nullopt;
    return recorded.ids[*best];
}

// An id of 24 characters stays whole; one of 25 becomes the ellipsis and its last 20, so the
// shortened form is never longer than an id that passes untouched.
std::string dup_reason(const std::string& id) {
    if (scalar_count(id) <= 24) return "dup-of:" + id;
    return "dup-of:\u2026" + std::string(last_scalars(id, 20));
}

namespace {

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += v[i];
    }
    return out;
}

// Builds the catalog row. store_scores tells the catalog layer whether the scores may be stored,
// separately from the decision, which is filled in either way.
store::ItemOutcome outcome_of(const RunContext& ctx, const worker::WorkerOutput* out, const worker::Scores& scores,
                              const worker::ClassResult& cls, const std::string& id, std::string model_version,
                              bool write_scores, bool keep, bool manual, const std::vector<std::string>& reasons) {
    store::ItemOutcome o;
    o.source_item_id = id;
    o.model_version = std::move(model_version);
    o.store_scores = write_scores;
    o.reasons = join(reasons);
    o.run_id = ctx.job->id;
    o.keep = keep;
    o.manual = manual;
    // Without worker output there is nothing to fill the score columns or the hash from, so they
    // keep their defaults.
    if (!out) return o;
    fill_score_columns(o, scores, cls);
    o.phash = out->phash;
    return o;
}

}  // namespace

asio::awaitable<void> report_catalog_failure(RunContext ctx, std::string id, std::string error, bool counted) {
    // A stop gives up the writes still waiting (on another program's lock,
    // say): those items were stopped, not failed.
    if (ctx.job->is_cancelled()) {
        log::debug("Gleanfold::curator::pipeline", "catalog write given up by the stop", {{"id", id}});
        co_return;
    }
    // An item whose worker error has been counted already must not raise the error count a second
    // time.
    if (!counted) {
        auto op = ctx.job->stats.write();
        auto st = co_await std::move(op);
        ++st->errors;
    }
    log::warn("Gleanfold::curator::pipeline", "catalog write failed; the item is not saved",
              {{"id", id}, {"error", error}});
    // exchange returns the previous value, so exactly one caller sees false and writes the line,
    // even when several writes fail at the same moment.
    if (!ctx.job->catalog_failure_logged.exchange(true))
        emit_log(ctx, "error",
                 fmt::format("catalog write failed for {}: {} (this run's later catalog failures are counted in "
                             "errors without a line each)",
                             id, error));
}

asio::awaitable<void> note_unscored(RunContext ctx, std::string id, std::string reason) {
    ctx.job->unscored_items.fetch_add(1);
    {
        auto op = ctx.job->stats.write();
        auto st = co_await std::move(op);
        ++st->errors;
    }
    // Up to four different reasons get a line each. If the reasons arrive as A, A, B, the first A
    // gets the long line, the second none and B the short one; a fifth distinct reason stays
    // silent.
    constexpr std::size_t causes_logged = 4;
    bool first = false;
    bool fresh = false;
    {
        // This is an ordinary mutex, so no co_await may happen while it is held. Both flags are
        // settled under it, and the log lines are written after its release.
        std::lock_guard lock(ctx.job->unscored_causes_mu);
        auto& causes = ctx.job->unscored_causes;
        // Has to be read before the push below, which would make the list non-empty.
        first = causes.empty();
        fresh = causes.size() < causes_logged && std::find(causes.begin(), causes.end(), reason) == causes.end();
        if (fresh) causes.push_back(reason);
    }
    if (first)
        emit_log(ctx, "warn",
                 fmt::format("{} could not be scored: {} — it is left undecided in the catalog (this run's "
                             "later unscored images are counted in errors without a line each)",
                             id, reason));
    else if (fresh)
        emit_log(ctx, "warn", fmt::format("{} could not be scored: {}", id, reason));
}

namespace {

// The rule's answer for the item's scores, blended as the settings say.
asio::awaitable<KeepDecision> rule_decision(RunContext& ctx, worker::Scores& scores, const worker::ClassResult& cls,
                                            const std::optional<std::string>& worker_error) {
    DecisionSettings settings;
    {
        auto op = ctx.job->settings.read();
        auto s = co_await std::move(op);
        // The settings are copied so that the lock is gone before the worker is asked for its
        // state, and so that blend and decision use the same values even if the user changes them
        // meanwhile.
        settings = *s;
    }
    // Works on the caller's scores in place: the blended value is what record_item later stores
    // and shows.
    blend_score(settings, scores);
    // When the run does not classify, the worker is not asked, and decide then treats a missing
    // score as normal.
    worker::ScoreState state = worker::ScoreState::scoring_off;
    if (ctx.job->params.classify) {
        auto op = ctx.worker->score_state();
        state = co_await std::move(op);
    }
    co_return decide(settings, scores, cls, state, worker_error);
}

// Only items earlier in the search can be this one's original; one recorded
// later than an earlier one is set right when the run ends.
asio::awaitable<std::optional<std::string>> original_of(CuratorJob& job, const std::string& id, std::uint64_t bits) {
    // An item missing from the table keeps order 0, so just recorded items that also have order 0
    // can be its original.
    std::uint64_t order = 0;
    {
        auto op = job.items.read();
        auto items = co_await std::move(op);
        if (auto it = items->find(id); it != items->end()) order = it->second.search_order;
    }
    // One write lock covers both the search and the addition. If it were released in between, two
    // near-duplicates recorded at the same time could each miss the other.
    auto op = job.phashes.write();
    auto recorded = co_await std::move(op);
    auto original = find_original(*recorded, id, bits, job.params.dedup_bits, order);
    recorded->add(bits, id, order);
    co_return original;
}

// This run's decision by hand, else one the catalog remembers.
asio::awaitable<std::optional<bool>> manual_keep_of(RunContext& ctx, const std::string& id) {
    {
        auto op = ctx.job->manual_decisions.read();
        auto md = co_await std::move(op);
        if (auto it = md->find(id); it != md->end()) co_return it->second;
    }
    auto prior_op = store::pool::prior_decision(ctx.catalog, id);
    auto prior = co_await std::move(prior_op);
    // Each layer of the result is tested before it is opened. An empty layer means no decision by
    // hand, and so does a remembered decision that is not marked manual.
    if (prior && *prior && **prior && (**prior)->manual) co_return (**prior)->keep;
    co_return std::nullopt;
}

asio::awaitable<std::string> run_model(RunContext& ctx) {
    auto op = ctx.model_version->read();
    auto mv = co_await std::move(op);
    // The string is copied out while the read guard is still alive.
    co_return *mv;
}

// The error count goes up here, which is why record_item passes counted as true to save_outcome
// for such an item.
asio::awaitable<void> count_worker_error(RunContext& ctx, const std::string& id, const std::string& error) {
    {
        auto op = ctx.job->stats.write();
        auto st = co_await std::move(op);
        ++st->errors;
    }
    emit_log(ctx, "warn", fmt::format("worker error for {}: {}", id, error));
}

// Saved first: the item is counted, and shown, as kept or rejected only
// once the catalog has its decision. False when it was not saved.
asio::awaitable<bool> save_outcome(RunContext& ctx, store::ItemOutcome outcome, bool counted) {
    // The lambda refers to outcome in this coroutine's frame and does not move from it, so it can
    // be called again with the row intact. The frame outlives the write because it is awaited
    // here.
    auto writing = write_until_saved<bool>(ctx.job, [&ctx, &outcome] {
        return store::pool::record_outcome(ctx.catalog, outcome, write_cancel_of(ctx));
    });
    auto recorded = co_await std::move(writing);
    // There are two ways to fail: the write returned an error, or it succeeded and answered false
    // because the catalog has no such item. Both are reported and both give false.
    if (recorded && *recorded) co_return true;
    auto report = report_catalog_failure(ctx, outcome.source_item_id,
                                         recorded ? std::string("the item is not in the catalog")
                                                  : std::move(recorded.error().message),
                                         counted);
    co_await std::move(report);
    co_return false;
}

asio::awaitable<void> enter_recorded(CuratorJob& job, const RecordInput& in, const ItemFacts& facts,
                                     const RecordPlan& plan, std::optional<std::uint64_t> bits,
                                     const std::optional<std::string>& worker_error,
                                     const std::optional<std::string>& dup_of) {
    auto op = job.items.write();
    auto items = co_await std::move(op);
    // An entry that exists already keeps its item, while the fields below are overwritten with
    // this recording's results.
    auto [it, fresh] = items->try_emplace(in.downloaded.item.id);
    auto& e = it->second;
    if (fresh) e.item = in.downloaded.item;
    e.local_path = in.downloaded.path;
    e.url = in.downloaded.url;
    e.class_result = facts.class_result;
    e.scores = facts.scores;
    e.phash = facts.phash;
    e.phash_bits = bits;
    // A kept item gets no flags here, even if its decision carries reasons.
    e.flags = plan.decision.keep ? std::nullopt : std::optional<std::vector<std::string>>(plan.decision.reasons);
    e.manual = plan.manual;
    e.stage = ItemStage::classified;
    e.worker_error = worker_error;
    e.dup_of = dup_of;
    e.needs_review = plan.decision.needs_review;
    e.undecided = !plan.write_decision;
}

asio::awaitable<void> count_decided(CuratorJob& job, bool keep) {
    auto op = job.stats.write();
    auto st = co_await std::move(op);
    if (keep)
        ++st->kept;
    else
        ++st->rejected;
}

}  // namespace

// Both arguments are taken by value and live in the coroutine's frame. hit and out point into in,
// so in must not be moved from before the end.
asio::awaitable<void> record_item(RunContext ctx, RecordInput in) {
    auto& job = *ctx.job;
    const auto& hit = in.downloaded.item;
    const worker::WorkerOutput* out = in.output ? &*in.output : nullptr;
    const std::optional<std::string> worker_error = out ? out->error : std::nullopt;

    // An item without a result is counted as unscored; one with output counts as scored, even if
    // that output carries an error, provided the run classifies.
    if (in.unscored_reason) {
        auto note = note_unscored(ctx, hit.id, *in.unscored_reason);
        co_await std::move(note);
    } else if (out && job.params.classify) {
        job.scored_items.fetch_add(1);
    }
    if (worker_error) {
        auto count = count_worker_error(ctx, hit.id, *worker_error);
        co_await std::move(count);
    }

    ItemFacts facts;
    facts.scores = out ? out->scores : worker::Scores{};
    facts.class_result = out ? out->class_result : worker::ClassResult{};
    facts.phash = out ? out->phash : std::nullopt;
    RecordFacts record;
    auto rule = rule_decision(ctx, facts.scores, facts.class_result, worker_error);
    record.rule = co_await std::move(rule);
    // A hash that does not parse is treated like a missing one: the item is not compared with
    // others and does not enter the hash index.
    const std::optional<std::uint64_t> bits = facts.phash ? parse_phash(*facts.phash) : std::nullopt;
    if (bits) {
        auto original = original_of(job, hit.id, *bits);
        record.dup_of = co_await std::move(original);
    }
    auto manual = manual_keep_of(ctx, hit.id);
    record.manual_keep = co_await std::move(manual);
    record.skipped = in.skipped;
    record.unscored = in.unscored_reason.has_value();
    record.worker_error = worker_error.has_value();
    // Read after the rule has run, because the blend may have created a score that the worker did
    // not send.
    record.has_score = facts.scores.vuzaviz_score.has_value();
    record.scores_match_model = in.scores_match_run_model;
    record.model_version = in.scores_model;
    if (record.model_version.empty()) {
        auto model = run_model(ctx);
        record.model_version = co_await std::move(model);
    }
    RecordPlan plan = plan_record(record);

    // Stays true when nothing is to be written, so an undecided item is not mistaken for a failed
    // save.
    bool saved = true;
    if (plan.write_decision) {
        auto outcome = outcome_of(ctx, out, facts.scores, facts.class_result, hit.id, record.model_version,
                                  plan.write_scores, plan.decision.keep, plan.manual, plan.decision.reasons);
        auto save = save_outcome(ctx, std::move(outcome), worker_error.has_value());
        saved = co_await std::move(save);
    }
    // Must precede the table entry and the announcement, so that both show the item as rejected
    // with the failure as its reason.
    if (!saved) mark_unsaved(plan.decision);

    auto enter = enter_recorded(job, in, facts, plan, bits, worker_error, record.dup_of);
    co_await std::move(enter);
    // What the catalog does not hold as decided is not counted as decided:
    // the run's counts and its closing message tell the same.
    if (saved && plan.write_decision) {
        auto count = count_decided(job, plan.decision.keep);
        co_await std::move(count);
    }

    facts.stage = ItemStage::classified;
    facts.url = in.downloaded.url;
    facts.flags = plan.decision.reasons;
    facts.keep = plan.decision.keep;
    facts.needs_review = plan.decision.needs_review;
    facts.undecided = !plan.write_decision;
    // facts is moved away here, so it has to be complete by now and cannot be read afterwards.
    auto emit = emit_item(ctx, hit, std::move(facts));
    co_await std::move(emit);

    // The status is a convenience: if the lock is busy, this update is skipped instead of holding
    // up the item. It goes out when the classified count is a multiple of five.
    if (auto st = job.stats.try_read()) {
        if ((*st)->classified % 5 == 0) {
            const RunStats copy = **st;
            // Releases the lock before sending, so the copy is what the event carries.
            st.reset();
            job.send(StatusEvent{copy});
        }
    }
}

}  // namespace gf::curator
