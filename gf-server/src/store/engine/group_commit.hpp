#pragma once
// The writer: concurrent writers share one transaction and one commit.
// Whoever finds no batch running leads: it takes every write queued so far
// (its own included, at most 64) into one transaction, runs each writer's
// statements, commits, and wakes the writers of the batch; the others sleep
// until a batch holding their write has committed. A commit syncs nothing
// (synchronous=NORMAL in WAL), but its log writes and the transaction's
// fixed costs are shared by the whole batch.
//
// Also here: SQLite's wait for another connection's lock on the writer, in
// short sleeps that stop once nobody in the batch wants to wait.
#include "store/catalog_error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct sqlite3;

namespace gf::store {
class Catalog;
class CatalogGuard;
// What one writer hands to `Catalog::write`: its statements, run on the held
// writer connection inside the shared transaction. Its error is the caller's
// result; the statements that succeeded before it are kept.
using WriteWork = std::function<CatalogResult<void>(CatalogGuard&)>;
// Asked while a write waits for another program's lock: true once its writer
// no longer wants to wait (its run was stopped). Empty: never.
using WriteCancel = std::function<bool()>;
}  // namespace gf::store

namespace gf::store::engine {

class GroupCommit {
public:
    explicit GroupCommit(Catalog& catalog) : catalog_(catalog) {}

    // See Catalog::write.
    CatalogResult<void> write(WriteWork work, WriteCancel cancelled);
    void stop_waiting() { stop_waiting_ = true; }
    bool stopping() const { return stop_waiting_.load(); }
    std::uint64_t commits() const { return commits_.load(); }
    // For tests that line writers up behind a held writer: whether a leader
    // has taken its batch, and how many writes queue behind it.
    struct Queue {
        bool leading = false;
        std::size_t queued = 0;
    };
    Queue queue();

    // The busy handler of the writer connection; `self` is this.
    static int on_busy(void* self, int count);
    // For a copy holding the writer (the writer's mutex held): wait for the
    // reads still on the log up to `until`, woken as each ends, instead of
    // in the busy timeout's sleeps; a default time point ends that.
    void wait_for_reads_until(std::chrono::steady_clock::time_point until) { reads_wait_until_ = until; }
    // The same: no wait at all while set.
    void no_busy_wait(bool on) { no_busy_wait_ = on; }

private:
    // A waiting writer's wake-up. Shared: its writer may return, and its
    // write go, the moment it is marked done, before anyone signalled it.
    struct Wakeup {
        static constexpr int waiting = 0;
        static constexpr int lead_turn = 1;  // first in line once a leader left
        static constexpr int done = 2;
        std::atomic<int> state{waiting};
        // Set before `done`: the other writers of its batch, for this one to
        // wake once it is awake itself.
        std::vector<std::shared_ptr<Wakeup>> others;
    };
    struct PendingWrite {
        WriteWork work;
        WriteCancel cancelled;
        std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
        CatalogResult<void> result;  // both set before the wake-up is done
        std::exception_ptr thrown;
        bool done() const { return wakeup->state.load(std::memory_order_acquire) == Wakeup::done; }
    };
    static void mark_done(const std::vector<PendingWrite*>& batch, const PendingWrite* leader);
    void run_batch(std::vector<PendingWrite*>& batch);
    void word_full_disk(::sqlite3* db, std::vector<PendingWrite*>& batch);
    bool give_up_waiting() const;

    Catalog& catalog_;
    std::mutex queue_mutex_;
    std::deque<PendingWrite*> queue_;  // guarded by queue_mutex_
    bool leader_active_ = false;       // guarded by queue_mutex_
    std::atomic<std::uint64_t> commits_{0};
    std::atomic<bool> stop_waiting_{false};

    // Guarded by the writer connection's mutex:
    const std::vector<PendingWrite*>* batch_ = nullptr;  // the running one
    std::chrono::steady_clock::time_point busy_since_;
    bool no_busy_wait_ = false;
    std::chrono::steady_clock::time_point reads_wait_until_{};
};

}  // namespace gf::store::engine
