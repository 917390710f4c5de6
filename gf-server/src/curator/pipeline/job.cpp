/*
 * Keeps the state of one curate run and publishes its events. Cancelling or stopping sets a flag,
 * then opens the latches that the waiting coroutines sit on. Events go out on the broadcast
 * channel, and log lines and the run's error also enter a bounded log under a mutex, which a late
 * subscriber copies. A manual decision passes through the decision table, the item table and the
 * counters before it is announced.
 */
#include "curator/pipeline/job.hpp"

#include "curator/pipeline/record.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>

namespace gf::curator {

CuratorJob::CuratorJob(std::string id_, std::string dork_text, CurateParams params_)
    : id(std::move(id_)), dork(std::move(dork_text)), params(std::move(params_)), settings(params.decision) {}

void CuratorJob::cancel() {
    // The flag is set before the latches and the wake, so whoever they wake already sees it.
    cancelled_.exchange(true);
    cancelled_latch_.set();
    halted_latch_.set();
    wake_.notify_all();
}

// Leaves the cancelled latch closed: wait_halted completes, but wait_cancelled goes on waiting.
void CuratorJob::stop_search() {
    stopped_.exchange(true);
    halted_latch_.set();
    wake_.notify_all();
}

asio::awaitable<void> CuratorJob::wait_cancelled() {
    auto w = cancelled_latch_.wait();
    co_await std::move(w);
}

asio::awaitable<void> CuratorJob::wait_halted() {
    auto w = halted_latch_.wait();
    co_await std::move(w);
}

void CuratorJob::send(JobEvent e) {
    const bool kept = std::holds_alternative<LogEvent>(e) || std::holds_alternative<JobErrorEvent>(e);
    auto ev = std::make_shared<const PublishedEvent>(std::move(e));
    if (!kept) {
        events.send(std::move(ev));
        return;
    }
    // Held over both the append and the send, so subscribe_with_log cannot slip in between and get
    // the line twice or miss it.
    std::lock_guard lock(log_mu_);
    // At 200 kept lines the oldest goes before the new one is added.
    if (log_.size() >= kept_log_lines) log_.pop_front();
    log_.push_back(ev);
    events.send(std::move(ev));
}

CuratorJob::Subscription CuratorJob::subscribe_with_log() {
    std::lock_guard lock(log_mu_);
    return Subscription{events.subscribe(), std::vector<SharedJobEvent>(log_.begin(), log_.end())};
}

// Packs the three into one number that compares by page, then branch, then index. Page 1, branch
// 2, index 3 gives (1 << 40) | (2 << 32) | 3, which sorts after every hit of page 0. Each part is
// capped at its field's width, so a large value cannot spill into the part above it.
std::uint64_t search_order_of(std::uint64_t branch, std::uint64_t page, std::uint64_t index) {
    // 24 bits of page (at most 1000 are searched), 8 of branch (at most 32),
    // 32 of place on the page.
    return (std::min<std::uint64_t>(page, 0xFFFFFF) << 40) | (std::min<std::uint64_t>(branch, 0xFF) << 32) |
           std::min<std::uint64_t>(index, 0xFFFFFFFF);
}

std::vector<std::string> event_flags(const JobItem& it) {
    if (it.flags) {
        // "pending" marks the table entry only; the item's events never carried it.
        if (it.stage != ItemStage::classified && it.flags->size() == 1 && it.flags->front() == "pending") return {};
        // Reject reasons win over the near-duplicate: `dup_of` is looked at only for an item
        // without flags.
        return *it.flags;
    }
    // A manual keep drops every reason, the near-duplicate one too.
    if (it.dup_of && !it.manual) return {dup_reason(*it.dup_of)};
    return {};
}

RunContext make_run_context(std::filesystem::path cache_dir, std::shared_ptr<CuratorJob> job,
                            std::shared_ptr<client::Source> source, std::shared_ptr<worker::PyWorker> worker,
                            std::shared_ptr<store::Catalog> catalog) {
    return RunContext{std::move(cache_dir), std::move(job),     std::move(source),
                      std::move(worker),    std::move(catalog), std::make_shared<async::RwCell<std::string>>()};
}

std::string new_job_id() {
    // One generator per thread, as Boost's generator must not be shared between threads without a
    // lock.
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

ItemEvent item_event_of(const JobItem& it, bool worker_available) {
    ItemEvent e;
    e.id = it.item.id;
    e.stage = it.stage;
    // An item without a URL leaves the field absent, which the JSON shows as null.
    if (!it.url.empty()) e.url = it.url;
    e.category_tags = it.item.tags;
    e.meta = it.item.meta;
    e.class_result = it.class_result;
    e.scores = it.scores;
    e.phash = it.phash;
    e.keep = it.kept();
    e.flags = event_flags(it);
    e.needs_review = it.needs_review;
    e.undecided = it.undecided;
    e.worker_available = worker_available;
    e.no_image = it.no_image;
    return e;
}

// The job and id are taken by value, so they live in the coroutine across its waits. An id not in
// the item table is still recorded and announced. The first lock is released before the item table
// is locked.
asio::awaitable<void> apply_decision(std::shared_ptr<CuratorJob> job, std::string id, bool keep) {
    {
        auto op = job->manual_decisions.write();
        auto md = co_await std::move(op);
        (*md)[id] = keep;
    }
    {
        auto op = job->items.write();
        auto items = co_await std::move(op);
        if (auto it = items->find(id); it != items->end()) {
            auto& entry = it->second;
            // Read before the flags change below, since kept() is derived from them.
            const bool was_kept = entry.kept();
            entry.manual = true;
            if (keep)
                entry.flags.reset();
            else
                entry.flags = std::vector<std::string>{"manual"};
            if (entry.stage == ItemStage::classified && entry.undecided) {
                // Decided for the first time: counted, nothing to take back.
                entry.undecided = false;
                auto sop = job->stats.write();
                auto st = co_await std::move(sop);
                if (keep)
                    ++st->kept;
                else
                    ++st->rejected;
            } else if (entry.stage == ItemStage::classified && was_kept != keep) {
                // Items before stats, the order every holder of both keeps.
                auto sop = job->stats.write();
                auto st = co_await std::move(sop);
                if (keep) {
                    ++st->kept;
                    if (st->rejected) --st->rejected;
                } else {
                    if (st->kept) --st->kept;
                    ++st->rejected;
                }
            }
        }
    }
    job->send(DecisionEvent{std::move(id), keep});
}

std::size_t CuratorJob::memory_estimate() {
    constexpr std::size_t item_bytes = 4096;
    constexpr std::size_t log_line_bytes = 512;
    // If the table cannot be read at once, the size stored by the last successful call stands, or
    // 0 before the first. For example, 1000 items and 200 lines give 4,096,000 + 102,400 =
    // 4,198,400 bytes.
    if (auto table = items.try_read()) items_seen_.store((*table)->size());
    std::size_t lines = 0;
    {
        std::lock_guard lock(log_mu_);
        lines = log_.size();
    }
    return items_seen_.load() * item_bytes + lines * log_line_bytes;
}

}  // namespace gf::curator
