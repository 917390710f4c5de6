/*
 * Brings a drained run to its final state. The near-duplicate links are worked out again by search
 * order, and entries whose link differs are updated, announced and, where the rule decided them,
 * written to the catalog. Items that stayed at the matched stage get a reason for having no image.
 * The result says whether the run failed for lack of any score. The pools must have ended first,
 * since the hashes are copied under one lock and applied under another.
 */
#include "curator/pipeline/run_end.hpp"

#include "curator/pipeline/emit.hpp"
#include "curator/pipeline/record.hpp"

#include "curator/worker/py_worker.hpp"
#include "store/decision_writes.hpp"
#include "gf/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace gf::curator {

// An unknown id is ignored. A reason set here stays: finish_run fills in its own only where there
// is none.
asio::awaitable<void> note_no_image(const RunContext& ctx, std::string id, std::string reason) {
    auto op = ctx.job->items.write();
    auto items = co_await std::move(op);
    if (auto it = items->find(id); it != items->end()) it->second.no_image = std::move(reason);
}

// Each hash takes the earliest one within `bits`, even if that one is a near-duplicate itself.
// With bits 4 and A, B, C in search order, at distances A-B 3, B-C 3 and A-C 6, B points to A and
// C points to B. The work grows with the square of the number of hashes.
std::vector<std::optional<std::string>> settle_originals(const PhashIndex& recorded, std::uint32_t bits) {
    const std::size_t n = recorded.bits.size();
    std::vector<std::size_t> by_search(n);
    std::iota(by_search.begin(), by_search.end(), std::size_t{0});
    // Every hit of a run has its own place in the search; hits without one
    // tie and keep their record order, as the record step took them.
    std::stable_sort(by_search.begin(), by_search.end(),
                     [&](std::size_t a, std::size_t b) { return recorded.orders[a] < recorded.orders[b]; });
    std::vector<std::optional<std::string>> out(n);
    // The first hash in search order has nothing before it and so never gets an original.
    for (std::size_t j = 1; j < n; ++j) {
        const std::size_t self = by_search[j];
        for (std::size_t i = 0; i < j; ++i) {
            const std::size_t other = by_search[i];
            // An id recorded twice must not become its own original.
            if (recorded.ids[other] == recorded.ids[self]) continue;
            // XOR leaves a 1 for each bit that differs, and the popcount adds them up: 1011 ^ 0010
            // = 1001, a distance of 2.
            if (static_cast<std::uint32_t>(__builtin_popcountll(recorded.bits[self] ^ recorded.bits[other])) <= bits) {
                out[self] = recorded.ids[other];
                break;
            }
        }
    }
    return out;
}

namespace {

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += v[i];
    }
    return out;
}

bool is_dup_reason(const std::string& r) { return r.starts_with("dup-of:"); }

// The entry now resembles `original` (or nothing): its dup field and, when
// the rule decided it, the near-duplicate reason among its reject reasons.
void repoint(JobItem& e, const std::optional<std::string>& original) {
    e.dup_of = original;
    // A manual item keeps its reasons, and one without flags has none to correct, so only the link
    // changes for them.
    if (e.manual || !e.flags) return;
    auto& reasons = *e.flags;
    // The old reason goes before the new one is added, so an item names at most one original.
    std::erase_if(reasons, is_dup_reason);
    if (original) reasons.push_back(dup_reason(*original));
}

std::string unscored_failure(std::uint64_t unscored, const std::optional<std::string>& last_error) {
    std::string why = last_error ? "the Python worker could not run (" + *last_error + ")"
                                 : "the Python worker gave no result for any of them";
    std::string text = "No image was scored: " + why + ", so " + std::to_string(unscored) +
                       " image(s) are left undecided.";
    if (last_error)
        if (auto hint = worker::worker_fix_hint(*last_error)) text += " " + *hint;
    return text;
}

}  // namespace

asio::awaitable<std::optional<std::string>> finish_run(RunContext ctx) {
    auto& job = *ctx.job;
    std::vector<std::optional<std::string>> originals;
    std::vector<std::string> hashed_ids;
    {
        auto op = job.phashes.read();
        auto recorded = co_await std::move(op);
        // Copied out so that the hash lock is released before the item lock is taken. originals[i]
        // and hashed_ids[i] describe the same hash.
        originals = settle_originals(*recorded, job.params.dedup_bits);
        hashed_ids = recorded->ids;
    }

    std::vector<ItemEvent> changed;
    std::vector<store::DecisionReasons> reasons;
    bool available = true;
    // Asked before the item table is locked, so that the table is not held during the wait for the
    // worker.
    if (ctx.worker) {
        auto op = ctx.worker->is_available();
        available = co_await std::move(op);
    }
    const char* never_downloaded = job.is_cancelled() ? "the search was stopped before this image was downloaded"
                                                      : "this image was not downloaded";
    {
        auto op = job.items.write();
        auto items = co_await std::move(op);
        for (std::size_t i = 0; i < hashed_ids.size(); ++i) {
            auto it = items->find(hashed_ids[i]);
            if (it == items->end() || it->second.dup_of == originals[i]) continue;
            repoint(it->second, originals[i]);
            changed.push_back(item_event_of(it->second, available));
            if (!it->second.manual) {
                auto flags = event_flags(it->second);
                // The catalog keeps every reason, also a kept item's.
                reasons.push_back({it->first, joined(flags)});
            }
        }
        for (auto& [id, e] : *items) {
            if (e.stage != ItemStage::matched) continue;
            if (!e.no_image) e.no_image = never_downloaded;
            changed.push_back(item_event_of(e, available));
        }
    }
    // Sent after the item lock is released, from copies made under it.
    for (auto& ev : changed) job.send(std::move(ev));

    if (!reasons.empty() && ctx.catalog) {
        auto op = store::pool::update_decision_reasons(ctx.catalog, job.id, std::move(reasons));
        auto written = co_await std::move(op);
        // The result has two layers: the inner one may be looked at only when the outer one holds
        // a value, and the message comes from whichever failed.
        if (!written || !*written) {
            auto report = report_catalog_failure(ctx, "the near-duplicate reasons",
                                                 written ? written->error().message : written.error().message);
            co_await std::move(report);
        }
    }

    if (const auto failed = job.cache_write_failures.load(); failed > 0) {
        std::string first;
        {
            // A plain mutex in a block without co_await, so the coroutine cannot be suspended
            // while holding it.
            std::lock_guard lock(job.cache_failure_mu);
            first = job.first_cache_failure;
        }
        log::warn("Gleanfold::curator::pipeline",
                  fmt::format("{} image(s) of this run could not be saved to the image cache", failed),
                  {log::display("first_error", first), log::display("cache", ctx.cache_dir.string())});
    }

    const std::uint64_t unscored = job.unscored_items.load();
    // One scored item is enough for the run not to fail: 20 unscored and 1 scored give no failure,
    // 20 unscored and none scored do.
    if (!job.params.classify || job.is_cancelled() || unscored == 0 || job.scored_items.load() > 0)
        co_return std::nullopt;
    co_return unscored_failure(unscored, ctx.worker ? ctx.worker->last_error() : std::nullopt);
}

}  // namespace gf::curator
