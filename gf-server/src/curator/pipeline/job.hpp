#pragma once
// One curate run held in memory: its settings, counters, item table, manual
// decisions, event channel and the two flags that halt it.
#include "curator/pipeline/events.hpp"
#include "curator/pipeline/keep_reject.hpp"
#include "curator/pipeline/run_stats.hpp"

#include "gf/async/broadcast.hpp"
#include "gf/async/notifier.hpp"
#include "gf/async/rwlock.hpp"
#include "gf/client/records.hpp"
#include "gf/dork/expr.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace gf::client {
class Source;
}
namespace gf::store {
class Catalog;
}
namespace gf::worker {
class PyWorker;
}

namespace gf::curator {

namespace asio = boost::asio;

inline constexpr std::size_t kJobEventSlots = 8192;

// The settings of one run as the start form gave them.
struct CurateParams {
    dork::DorkExpr dork;
    std::uint64_t max_pages = 10;
    std::uint64_t max_items = 500;
    bool classify = true;
    std::uint32_t dedup_bits = 10;
    DecisionSettings decision;
};

struct JobItem {
    client::SourceItem item;
    ItemStage stage = ItemStage::matched;
    // Absent: kept. "pending" until the record step decides.
    std::optional<std::vector<std::string>> flags;
    std::filesystem::path local_path;
    std::string url;
    std::optional<std::string> served_url;
    bool is_thumbnail = false;
    bool from_cache = false;
    worker::Scores scores;
    worker::ClassResult class_result;
    std::optional<std::string> phash;
    // The hash parsed once when recorded.
    std::optional<std::uint64_t> phash_bits;
    std::optional<std::string> worker_error;
    std::optional<std::string> dup_of;
    bool manual = false;
    bool needs_review = false;
    // Recorded without a decision the catalog keeps (never scored, not
    // decided by hand): counted neither kept nor rejected.
    bool undecided = false;
    // Where the hit stood in the search (page, branch, place on the page):
    // the original of a group of near-duplicates is the one first in it.
    std::uint64_t search_order = 0;
    // Why the item has no image, once the run knows it never will.
    std::optional<std::string> no_image;

    bool kept() const { return !flags.has_value(); }
};

// The search order of the hit at `index` on page `page` of branch `branch`:
// pages first, so the branches' first pages come before anyone's second.
std::uint64_t search_order_of(std::uint64_t branch, std::uint64_t page, std::uint64_t index);

// The reasons an item's events carry: its reject reasons, or for a kept item
// the near-duplicate it resembles (a kept near-duplicate stays kept, but says
// so). The live events and the snapshot both use this one rule.
std::vector<std::string> event_flags(const JobItem& it);

using ItemTable = std::unordered_map<std::string, JobItem>;

// The recorded perceptual hashes, apart from the item table and from their
// ids, so the near-duplicate walk reads 8 contiguous bytes per item.
struct PhashIndex {
    std::vector<std::uint64_t> bits;
    std::vector<std::string> ids;        // same positions
    std::vector<std::uint64_t> orders;  // same positions: each item's search order
    void add(std::uint64_t b, std::string id, std::uint64_t order = 0) {
        bits.push_back(b);
        ids.push_back(std::move(id));
        orders.push_back(order);
    }
};
using ManualDecisions = std::unordered_map<std::string, bool>;

class CuratorJob {
public:
    CuratorJob(std::string id, std::string dork_text, CurateParams params);
    CuratorJob(const CuratorJob&) = delete;
    CuratorJob& operator=(const CuratorJob&) = delete;

    const std::string id;
    const std::string dork;
    const CurateParams params;
    async::RwCell<DecisionSettings> settings;
    async::RwCell<RunStats> stats;
    async::Broadcast<SharedJobEvent> events{kJobEventSlots};
    async::RwCell<ItemTable> items;
    async::RwCell<ManualDecisions> manual_decisions;
    async::RwCell<PhashIndex> phashes;  // in record order
    // Set by the first failed catalog write, which alone gets a log line.
    std::atomic<bool> catalog_failure_logged{false};
    // Why items were left unscored: each new cause gets a log line (a few at
    // most), so the job log shows the real cause behind a first symptom
    // (a broken pipe, then "worker script not found").
    std::mutex unscored_causes_mu;
    std::vector<std::string> unscored_causes;
    // Images the cache folder would not take, and the first reason: the
    // console gets one line for the run, the job log one per image.
    std::atomic<std::uint64_t> cache_write_failures{0};
    std::mutex cache_failure_mu;
    std::string first_cache_failure;
    // Items that went to the worker (or the score cache) and came back
    // with a result, and those that came back with none.
    std::atomic<std::uint64_t> scored_items{0};
    std::atomic<std::uint64_t> unscored_items{0};
    // The worker generation whose model the run took last (0: the one it
    // warmed up with); an older worker's late answer never takes it back.
    std::atomic<std::uint64_t> model_generation{0};

    // Roughly what the job holds in memory: its item table (some 4 KiB an
    // item with its events, as measured on large runs) and its kept log.
    // Taken without waiting; a table being written counts as it last was.
    std::size_t memory_estimate();

    // Idempotent; cancelling also halts the search.
    void cancel();
    // Ends the search only; matched items still drain.
    void stop_search();
    bool is_cancelled() const { return cancelled_.load(); }
    bool is_stopped() const { return stopped_.load(); }
    bool is_halted() const { return is_cancelled() || is_stopped(); }

    asio::awaitable<void> wait_cancelled();
    asio::awaitable<void> wait_halted();
    // Woken whenever a flag is set.
    async::Notifier& wake() { return wake_; }

    // Never waits; an event nobody listens to is lost, except log lines and
    // the run's error, whose newest ones a later subscriber still gets.
    void send(JobEvent e);

    // The run's newest log lines (and its error) kept for late subscribers.
    static constexpr std::size_t kept_log_lines = 200;
    struct Subscription {
        async::Broadcast<SharedJobEvent>::Receiver receiver;
        std::vector<SharedJobEvent> log;  // oldest first, all sent before `receiver` subscribed
    };
    // Subscribes and copies the kept log at one moment, so every log line is
    // either in the copy or received, never both and never neither.
    Subscription subscribe_with_log();

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> stopped_{false};
    // The flags never go back, so latches make a wait that starts after the
    // flag was set complete at once, with no window between test and wait.
    async::LatchedNotifier cancelled_latch_;
    async::LatchedNotifier halted_latch_;
    async::Notifier wake_;
    std::mutex log_mu_;
    std::deque<SharedJobEvent> log_;
    std::atomic<std::size_t> items_seen_{0};
};

// The shared context of one run; copies share every object.
struct RunContext {
    std::filesystem::path cache_dir;
    std::shared_ptr<CuratorJob> job;
    std::shared_ptr<client::Source> source;
    std::shared_ptr<worker::PyWorker> worker;
    std::shared_ptr<store::Catalog> catalog;
    std::shared_ptr<async::RwCell<std::string>> model_version;
};

RunContext make_run_context(std::filesystem::path cache_dir, std::shared_ptr<CuratorJob> job,
                            std::shared_ptr<client::Source> source, std::shared_ptr<worker::PyWorker> worker,
                            std::shared_ptr<store::Catalog> catalog);

// A fresh random version-4 UUID, hyphenated, lower case.
std::string new_job_id();

// The item event the event stream sends for one table entry.
ItemEvent item_event_of(const JobItem& it, bool worker_available);

// A manual keep/reject: recorded for the run, applied to the entry, counted
// when the entry is classified, announced as a decision event.
asio::awaitable<void> apply_decision(std::shared_ptr<CuratorJob> job, std::string id, bool keep);

}  // namespace gf::curator
