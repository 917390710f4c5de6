#include "store/engine/group_commit.hpp"

#include "core/failpoint.hpp"
#include "store/catalog.hpp"
#include "store/sql_values.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <thread>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace gf::store::engine {
namespace {

// Most writers a batch takes, so one commit holds the connection for a few
// milliseconds at most.
constexpr std::size_t max_batch = 64;

// How long a leader whose own write is done goes on committing others'.
constexpr int max_led_batches = 16;
constexpr std::chrono::microseconds max_led_time{2000};

// A read of another program ends unseen: looked for again this often.
constexpr std::chrono::microseconds reads_poll{500};

// A writer's sleep until its wake-up changes. The library's own atomic wait
// first yields a dozen times, a system call each, which with 8 writers took
// a twentieth of the process's time; a writer here waits a whole commit, so
// it sleeps at once.
void sleep_while(std::atomic<int>& word, int value) {
#ifdef __linux__
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
    while (word.load(std::memory_order_acquire) == value)
        syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
#else
    word.wait(value, std::memory_order_acquire);
#endif
}

void wake(std::atomic<int>& word) {
#ifdef __linux__
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
    word.notify_one();
#endif
}

}  // namespace

bool GroupCommit::give_up_waiting() const {
    if (stop_waiting_) return true;
    if (!batch_ || batch_->empty()) return false;
    for (const auto* p : *batch_)
        if (!p->cancelled || !p->cancelled()) return false;
    return true;
}

int GroupCommit::on_busy(void* self, int count) {
    // SQLite's own busy timeout sleeps up to 100 ms at a time and cannot be
    // told to stop: a stopped run's writers waited out several 5 s timeouts
    // behind another program's lock, holding the stop and the exit up.
    auto* c = static_cast<GroupCommit*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) c->busy_since_ = now;
    if (c->no_busy_wait_ || c->give_up_waiting()) return 0;
    if (c->reads_wait_until_ != std::chrono::steady_clock::time_point{}) {
        if (now >= c->reads_wait_until_) return 0;
        c->catalog_.readers_.wait_for_a_read_to_end(std::min(c->reads_wait_until_, now + reads_poll));
        return 1;
    }
    const auto waited = now - c->busy_since_;
    const auto limit = std::chrono::milliseconds(busy_timeout_ms);
    if (waited >= limit) return 0;
    static constexpr int delays_ms[] = {1, 2, 5, 10, 15, 20};
    const auto step = std::chrono::milliseconds(count < 6 ? delays_ms[count] : 25);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, limit - waited));
    return 1;
}

GroupCommit::Queue GroupCommit::queue() {
    std::lock_guard q(queue_mutex_);
    return {leader_active_, queue_.size()};
}

CatalogResult<void> GroupCommit::write(WriteWork work, WriteCancel cancelled) {
    // Seen by a statistics rebuild, which then gives way.
    catalog_.statistics_.write_started();
    struct Done {
        Statistics& s;
        ~Done() { s.write_ended(); }
    } done{catalog_.statistics_};
    PendingWrite mine;
    mine.work = std::move(work);
    mine.cancelled = std::move(cancelled);
    std::unique_lock q(queue_mutex_);
    queue_.push_back(&mine);
    // Leader/follower: whoever finds no batch running takes everything queued
    // so far (its own write included) into one transaction; the others wait
    // until a batch holding their write has committed.
    // Each writer sleeps on its own wake-up, signalled once when its batch
    // has committed or when it is first in line for the next one: waking
    // every writer at every commit had them all spin up to go back to sleep.
    // A writer whose write is done returns without the queue's lock.
    auto& state = mine.wakeup->state;
    while (!mine.done()) {
        if (leader_active_) {
            q.unlock();
            sleep_while(state, Wakeup::waiting);
            int turn = Wakeup::lead_turn;
            if (!state.compare_exchange_strong(turn, Wakeup::waiting, std::memory_order_acquire)) break;
            q.lock();
            continue;
        }
        leader_active_ = true;
        // A leader whose own write is done goes on with what queued
        // meanwhile, for a few batches: it is awake and holds the
        // connection's pages in its cache, whereas handing over would leave
        // the connection idle while the next leader wakes up (tens of
        // microseconds on a virtual machine, more than a small batch takes).
        const auto led_since = std::chrono::steady_clock::now();
        for (int led = 0;; ++led) {
            std::vector<PendingWrite*> batch;
            while (!queue_.empty() && batch.size() < max_batch) {
                batch.push_back(queue_.front());
                queue_.pop_front();
            }
            q.unlock();
            // Whatever escapes the batch goes to its writers; the leader's
            // slot must be given back either way, or every later write waits
            // for good.
            try {
                run_batch(batch);
            } catch (...) {
                for (auto* p : batch)
                    if (!p->thrown) p->thrown = std::current_exception();
            }
            mark_done(batch, &mine);
            q.lock();
            if (catalog_.log_.far_behind()) {
                q.unlock();
                catalog_.log_.catch_up(stop_waiting_);
                q.lock();
            }
            if (queue_.empty()) break;
            if (mine.done() && (led + 1 >= max_led_batches || std::chrono::steady_clock::now() - led_since >= max_led_time))
                break;
        }
        leader_active_ = false;
        // Queued, so not done: its writer is waiting, and nobody else sets
        // its wake-up until a leader takes its write.
        if (!queue_.empty()) {
            auto& front = queue_.front()->wakeup->state;
            front.store(Wakeup::lead_turn, std::memory_order_release);
            wake(front);
        }
    }
    if (q.owns_lock()) q.unlock();
    for (auto& other : mine.wakeup->others) wake(other->state);
    if (mine.thrown) std::rethrow_exception(mine.thrown);
    return std::move(mine.result);
}

void GroupCommit::mark_done(const std::vector<PendingWrite*>& batch, const PendingWrite* leader) {
    // Each wake-up of a sleeping thread costs its waker some 15 us here (an
    // interrupt to another virtual CPU), and the leader's are on the
    // connection's path: waking every writer of a batch took a fifth of the
    // time with 8 callers. So the leader wakes one, which wakes the others.
    // They are marked done first: woken before, they would go back to sleep
    // for good.
    std::shared_ptr<Wakeup> first;
    std::vector<std::shared_ptr<Wakeup>> others;
    for (auto* p : batch) {
        if (p == leader) {
            p->wakeup->state.store(Wakeup::done, std::memory_order_release);
        } else if (!first) {
            first = p->wakeup;
        } else {
            others.push_back(p->wakeup);
            p->wakeup->state.store(Wakeup::done, std::memory_order_release);
        }
    }
    if (!first) return;
    first->others = std::move(others);
    first->state.store(Wakeup::done, std::memory_order_release);
    wake(first->state);
}

void GroupCommit::word_full_disk(sqlite3* db, std::vector<PendingWrite*>& batch) {
    // SQLite says "database or disk is full", or only "disk I/O error" when
    // the disk filled under a call it does not look into: the user is told
    // in words which disk it is.
    const bool enospc = sqlite3_system_errno(db) == ENOSPC;
    for (auto* p : batch) {
        if (p->thrown || p->result) continue;
        const auto& e = p->result.error();
        const int primary = e.code & 0xff;
        if (primary != SQLITE_FULL && !(primary == SQLITE_IOERR && enospc)) continue;
        std::string name = std::filesystem::path(catalog_.name_).filename().string();
        if (name.empty()) name = "the catalog";
        p->result = std::unexpected(
            CatalogError{primary == SQLITE_FULL ? e.code : SQLITE_FULL, "the disk holding " + name + " is full (" + e.message + ")"});
    }
}

void GroupCommit::run_batch(std::vector<PendingWrite*>& batch) {
    auto guard = lock_catalog(catalog_);
    struct Running {
        GroupCommit& c;
        ~Running() { c.batch_ = nullptr; }
    } running{*this};
    batch_ = &batch;
    auto& db = guard.db();
    // Destroyed before the guard: the connection's last system error is
    // still this batch's.
    struct Worded {
        GroupCommit& c;
        sqlite3* db;
        std::vector<PendingWrite*>& batch;
        ~Worded() { c.word_full_disk(db, batch); }
    } worded{*this, db.getHandle(), batch};
    auto fail_all = [&](const CatalogError& e) {
        for (auto* p : batch)
            if (!p->thrown) p->result = std::unexpected(e);
    };
    // IMMEDIATE: the one wait for another program's write lock happens here,
    // before any work, so no statement inside can fail for it.
    auto begin = [&] {
        try {
            // An injected lock is waited for as another program's would be.
            for (int n = 0; failpoint::at(failpoint::catalog_lock) != failpoint::Fault::none; ++n)
                if (!on_busy(this, n)) throw SQLite::Exception("database is locked", SQLITE_BUSY);
            guard.cached("BEGIN IMMEDIATE")->exec();
            return true;
        } catch (const SQLite::Exception& e) {
            fail_all(sql::to_error(e));
            return false;
        }
    };
    auto rolled_back = [&] { return sqlite3_get_autocommit(db.getHandle()) != 0; };
    auto commit = [&] {
        if (rolled_back()) {
            fail_all(CatalogError{SQLITE_ABORT, "the write transaction was rolled back"});
            return;
        }
        try {
            guard.cached("COMMIT")->exec();
            commits_.fetch_add(1);
        } catch (const SQLite::Exception& e) {
            fail_all(sql::to_error(e));
            db.tryExec("ROLLBACK");
        }
    };
    // Never a commit onto files that are no longer the catalog's own.
    if (auto why = catalog_.identity_.check(db.getHandle())) {
        // Nor a copy of a damaged log into the database when the writer closes.
        if (catalog_.identity_.log_damaged())
            sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        fail_all(CatalogError{SQLITE_CORRUPT, *why + " \u2014 the catalog stopped writing so that nothing more is lost; "
                                               "nothing is saved until the program is restarted"});
        return;
    }
    if (!begin()) return;
    // A writer alone in its batch needs no savepoint: the transaction is
    // all its own, so undoing it undoes that writer's work and nobody
    // else's. A savepoint has every page its statements touch copied first.
    const bool alone = batch.size() == 1;
    if (!alone) {
        // Writers sharing a commit go without a savepoint each (its page
        // copies took a quarter of a shared commit's time) for as long as
        // none of them throws: a failure a writer returns keeps what it
        // wrote, as it would with its savepoint. One that throws must leave
        // nothing of its own, so then the whole transaction is undone and
        // the batch run again, each writer in its own savepoint.
        bool threw = false;
        for (auto* p : batch) {
            try {
                p->result = p->work(guard);
            } catch (...) {
                threw = true;
                break;
            }
            if (rolled_back()) break;
        }
        if (!threw) return commit();
        db.tryExec("ROLLBACK");
        for (auto* p : batch) p->result = {};
        if (!begin()) return;
    }
    for (auto* p : batch) {
        try {
            if (!alone) guard.cached("SAVEPOINT write_work")->exec();
        } catch (const SQLite::Exception& e) {
            p->result = std::unexpected(sql::to_error(e));
            continue;
        }
        bool undone = false;
        auto undo = [&] {
            if (alone) {
                db.tryExec("ROLLBACK");
                undone = true;
                return;
            }
            db.tryExec("ROLLBACK TO write_work");
            db.tryExec("RELEASE write_work");
        };
        try {
            p->result = p->work(guard);
            if (!alone) guard.cached("RELEASE write_work")->exec();
        } catch (const SQLite::Exception& e) {
            p->result = std::unexpected(sql::to_error(e));
            undo();
        } catch (...) {
            // Someone else's bug must not unwind through this leader; its
            // owner gets it back, and the catalog is marked as after any
            // unexpected failure.
            p->thrown = std::current_exception();
            catalog_.poisoned_ = true;
            undo();
        }
        if (undone) return;  // its result is already its error
        if (rolled_back()) break;  // SQLite rolled the whole transaction back
    }
    commit();
}

}  // namespace gf::store::engine
