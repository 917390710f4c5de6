#include "store/catalog.hpp"

#include "core/failpoint.hpp"
#include "gf/base/utf8.hpp"
#include "gf/log/log.hpp"
#include "store/catalog_stats.hpp"
#include "store/page_cache.hpp"
#include "store/schema.hpp"
#include "store/sql_values.hpp"
#include "store/wal_writes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace gf::store {
namespace {

constexpr int busy_timeout_ms = 5000;

// SQLite takes the file name as UTF-8 text, so the path must be one.
std::expected<std::string, std::string> path_text(const std::filesystem::path& path) {
    const std::string& s = path.native();
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\0') return std::unexpected("path holds a NUL character at byte " + std::to_string(i));
    if (!base::is_valid_utf8(s)) return std::unexpected(std::string("path is not valid Unicode"));
    return s;
}


void log_poisoned() { log::error("Gleanfold::store", "catalog mutex was poisoned by an earlier panic; recovering"); }

// The statements of every connection: readers never write, so they can never
// be what holds up the writer.
SQLite::Database open_connection(const std::string& name, bool reader) {
    // The process serialises every use of a connection through our own
    // mutexes, so SQLite's per-connection mutex would only add cost. Only
    // the writer writes frames of the log.
    SQLite::Database db(name.c_str(),
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX |
                            SQLITE_OPEN_EXRESCODE,
                        busy_timeout_ms, reader ? nullptr : wal_write_vfs());
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=NORMAL");
    db.exec("PRAGMA foreign_keys=ON");
    // A row that REPLACE removes then leaves the counts the triggers keep.
    db.exec("PRAGMA recursive_triggers=ON");
    db.setBusyTimeout(busy_timeout_ms);
    // The savepoint of each writer in a shared commit gets a statement
    // journal; on disk that is a temporary file created, written and
    // deleted for nearly every commit.
    db.exec("PRAGMA temp_store=MEMORY");
    if (!reader) {
        // The writer touches a few random pages of every tag and item
        // index per item; keeping them spares a read of each per commit.
        db.exec("PRAGMA cache_size=-65536");
    }
    if (reader) {
        db.exec("PRAGMA query_only=ON");
        // The facet counts walk indexes of several MiB; keep them in memory
        // rather than re-reading them from the OS at every request.
        db.exec("PRAGMA cache_size=-8192");
        // Not mapped: after any commit SQLite drops a reader's mapping of
        // the file with its page cache, so during a run each read unmapped
        // and mapped the file again and faulted in every page it touched,
        // and each unmap stalled every thread of the process (the writer's
        // and the download stage's among them).
        db.exec("PRAGMA mmap_size=0");
    }
    return db;
}

// One per core, so the library's requests of one page load (items, three tag
// counts, statistics) run side by side rather than in turn.
std::size_t reader_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8); }

// Most writers a batch takes, so one commit holds the connection for a few
// milliseconds at most.
constexpr std::size_t max_batch = 64;

// How long a leader whose own write is done goes on committing others'.
constexpr int max_led_batches = 16;
constexpr std::chrono::microseconds max_led_time{2000};

// The log's bound, in frames (some 64 MiB): its copy back starts at half of
// it, and writers wait for the copy only at twice it. The tag indexes of a
// large catalog span thousands of pages, each item's tags landing on random
// ones: a longer log holds more rewrites of the same page, each copied back
// (and synced) once.
constexpr int checkpoint_frames = 16000;
constexpr std::uintmax_t log_limit_bytes = std::uintmax_t{checkpoint_frames} * 4096;

// How long a copy holding the writer waits for the reads still on the log.
// Ours take milliseconds; a longer one (another program's) leaves the log
// to the next try.
constexpr std::chrono::milliseconds reads_wait{20};
// How long a start-over waits, the writer going on, for the library's long
// reads under way (a page deep in the listing takes tens of milliseconds).
constexpr std::chrono::milliseconds long_reads_drain{150};
// The longest a long read waits at the closed door.
constexpr std::chrono::milliseconds long_reads_door_limit{200};
// A read of another program ends unseen: looked for again this often.
constexpr std::chrono::microseconds reads_poll{500};

// How much of the log (some 2 MiB) the OS is asked to write out at a time.
constexpr int writeback_frames = 512;

// The planner statistics are looked at again after this many writes, once
// the writers have been quiet this long (a run has ended or paused).
constexpr std::uint64_t writes_before_statistics = 1000;
constexpr std::chrono::milliseconds quiet_before_statistics{1000};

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

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CachedStatement::~CachedStatement() {
    if (!st_) return;
    // reset() would throw the error of the statement's last failed step,
    // which its user has seen already.
    st_->tryReset();
    st_->clearBindings();
}

CachedStatement Connection::cached(const std::string& sql) {
    auto it = cache.find(sql);
    if (it == cache.end()) it = cache.emplace(sql, std::make_unique<SQLite::Statement>(db, sql)).first;
    it->second->tryReset();
    it->second->clearBindings();
    return CachedStatement(*it->second);
}

Connection::Results& Connection::current_results() {
    // The data version of a connection changes with every commit of any
    // other connection (this one only ever reads).
    std::int64_t version = 0;
    {
        auto st = cached("PRAGMA data_version");
        if (st->executeStep()) version = st->getColumn(0).getInt64();
    }
    // A bound on what user-typed filters can leave behind.
    constexpr std::size_t most_kept = 64;
    if (version != results_.version || results_.totals.size() > most_kept || results_.tag_counts.size() > most_kept) {
        results_ = Results{};
        results_.version = version;
    }
    return results_;
}

CatalogGuard::CatalogGuard(Catalog& catalog)
    : catalog_(catalog), lock_(catalog.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {
    if (catalog_.poisoned_) log_poisoned();
}

CatalogGuard::~CatalogGuard() {
    if (std::uncaught_exceptions() > uncaught_at_entry_) catalog_.poisoned_ = true;
}

SQLite::Database& CatalogGuard::db() { return catalog_.writer_.db; }
Connection& CatalogGuard::connection() { return catalog_.writer_; }

namespace {
// Long reads open on this thread: only the outermost waits at the door, or a
// read nested in another would wait for a start-over that waits for it.
thread_local int long_reads_here = 0;
thread_local bool long_read_thread = false;
}  // namespace

ReadGuard::ReadGuard(Catalog& catalog, std::unique_lock<std::mutex> lock, Connection& conn, bool long_read)
    : catalog_(catalog),
      lock_(std::move(lock)),
      conn_(conn),
      uncaught_at_entry_(std::uncaught_exceptions()),
      long_(long_read) {
    if (long_) ++long_reads_here;
    if (catalog_.poisoned_) log_poisoned();
}

ReadGuard::~ReadGuard() {
    if (std::uncaught_exceptions() > uncaught_at_entry_) catalog_.poisoned_ = true;
    // Its statements and transaction ended before the guard: the connection
    // holds nothing of the log any more.
    lock_.unlock();
    if (catalog_.slots_waited_for_.load() > 0) {
        { std::lock_guard lock(catalog_.slots_mutex_); }
        catalog_.slots_cv_.notify_one();
    }
    if (long_) {
        --long_reads_here;
        catalog_.leave_long_read();
    }
    catalog_.read_ended();
}

LongReads::LongReads() : outer_(!long_read_thread) { long_read_thread = true; }
LongReads::~LongReads() {
    if (outer_) long_read_thread = false;
}

void Catalog::enter_long_read() {
    std::unique_lock lock(reads_mutex_);
    // Not for long whatever holds the start-over up (a slow sync, another
    // program's lock on the writer): past this, the read goes in and the
    // copy waits for it as for any other.
    reads_cv_.wait_for(lock, long_reads_door_limit, [&] { return door_closed_by_ == 0; });
    ++long_reads_;
}

void Catalog::leave_long_read() {
    {
        std::lock_guard lock(reads_mutex_);
        --long_reads_;
    }
    reads_cv_.notify_all();
}

void Catalog::close_door_and_drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(reads_mutex_);
    ++door_closed_by_;
    reads_cv_.wait_for(lock, limit, [&] { return long_reads_ == 0; });
}

void Catalog::open_door() {
    {
        std::lock_guard lock(reads_mutex_);
        --door_closed_by_;
    }
    reads_cv_.notify_all();
}

void Catalog::read_ended() {
    if (reads_waited_for_.load() == 0) return;
    {
        std::lock_guard lock(reads_mutex_);
        ++reads_ended_;
    }
    reads_cv_.notify_all();
}

void Catalog::wait_for_a_read_to_end(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(reads_mutex_);
    reads_waited_for_.fetch_add(1);
    const std::uint64_t seen = reads_ended_;
    reads_cv_.wait_until(lock, until, [&] { return reads_ended_ != seen; });
    reads_waited_for_.fetch_sub(1);
}

Catalog::Catalog(SQLite::Database writer, std::vector<SQLite::Database> readers, SQLite::Database maintenance,
                 std::string name)
    : writer_(std::move(writer)), name_(std::move(name)), maintenance_(std::move(maintenance)) {
    for (auto& r : readers) readers_.push_back(std::make_unique<ReaderSlot>(std::move(r)));
    writer_.db.exec("PRAGMA wal_autocheckpoint=0");
    // A log that grew past its bound while another program's read kept it
    // from being copied back is cut to this when it starts over.
    writer_.db.exec("PRAGMA journal_size_limit=" + std::to_string(log_limit_bytes));
    maintenance_.exec("PRAGMA wal_autocheckpoint=0");
    // A thread that cannot be started fails the open; one started before it
    // must be stopped first, or destroying it joinable ends the process.
    if (!name_.empty()) writeback_ = std::thread([this] { write_back_log(); });
    try {
        maintainer_ = std::thread([this] { maintain(); });
    } catch (...) {
        stop_writeback();
        throw;
    }
    sqlite3_wal_hook(writer_.db.getHandle(), &Catalog::on_wal_commit, this);
    sqlite3_busy_handler(writer_.db.getHandle(), &Catalog::on_busy, this);
}

bool Catalog::give_up_waiting() const {
    if (stop_waiting_) return true;
    if (!batch_ || batch_->empty()) return false;
    for (const auto* p : *batch_)
        if (!p->cancelled || !p->cancelled()) return false;
    return true;
}

int Catalog::on_busy(void* self, int count) {
    // SQLite's own busy timeout sleeps up to 100 ms at a time and cannot be
    // told to stop: a stopped run's writers waited out several 5 s timeouts
    // behind another program's lock, holding the stop and the exit up.
    auto* c = static_cast<Catalog*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) c->busy_since_ = now;
    if (c->no_busy_wait_ || c->give_up_waiting()) return 0;
    if (c->reads_wait_until_ != std::chrono::steady_clock::time_point{}) {
        if (now >= c->reads_wait_until_) return 0;
        c->wait_for_a_read_to_end(std::min(c->reads_wait_until_, now + reads_poll));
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

void Catalog::stop_writeback() {
    if (!writeback_.joinable()) return;
    {
        std::lock_guard lock(writeback_mutex_);
        writeback_stopping_ = true;
    }
    writeback_cv_.notify_all();
    writeback_.join();
}

Catalog::~Catalog() {
    {
        std::lock_guard lock(maintenance_mutex_);
        stopping_ = true;
    }
    maintenance_cv_.notify_all();
    maintainer_.join();
    stop_writeback();
    sqlite3_wal_hook(writer_.db.getHandle(), nullptr, nullptr);
}

int Catalog::on_wal_commit(void* self, sqlite3*, const char*, int frames) {
    // SQLite's own automatic checkpoint would run inside the commit, every
    // 1000 frames; ours runs beside the writer and less often, so a page that
    // many commits rewrote is copied (and synced) once.
    auto* catalog = static_cast<Catalog*>(self);
    catalog->log_frames_ = frames;
    // Fewer than before: the log started over.
    const int unwritten = frames - catalog->written_back_frames_.load(std::memory_order_relaxed);
    if (unwritten >= writeback_frames || unwritten < 0) {
        catalog->written_back_frames_.store(frames, std::memory_order_relaxed);
        if (unwritten > 0) {
            {
                std::lock_guard lock(catalog->writeback_mutex_);
                catalog->writeback_due_ = true;
            }
            catalog->writeback_cv_.notify_one();
        }
    }
    // The copy starts at half the log's bound: each copy begins with a sync
    // of the log, so commits never wait longer for one than when the copy
    // held the writer at the full bound.
    if (frames >= checkpoint_frames / 2) {
        {
            std::lock_guard lock(catalog->maintenance_mutex_);
            if (catalog->checkpoint_due_) return SQLITE_OK;
            catalog->checkpoint_due_ = true;
        }
        catalog->maintenance_cv_.notify_one();
    }
    return SQLITE_OK;
}

void Catalog::maintain() {
    std::unique_lock lock(maintenance_mutex_);
    while (true) {
        maintenance_cv_.wait_for(lock, quiet_before_statistics / 4, [&] { return stopping_ || checkpoint_due_; });
        if (stopping_) return;
        // A copy that a reader held back (another program's open read) is
        // tried again about once a second, so it resumes the moment that
        // read ends even when nothing more is written.
        if (!checkpoint_due_ && held_back_ && ++held_back_ticks_ >= 4) {
            held_back_ticks_ = 0;
            checkpoint_due_ = true;
        }
        if (!checkpoint_due_) {
            lock.unlock();
            refresh_statistics();
            lock.lock();
            continue;
        }
        lock.unlock();
        // The bulk of the copy and its two file syncs (a few milliseconds
        // each) on this connection while the writer goes on committing,
        // pass after pass while the writer commits faster than a pass
        // copies, so the last one, which holds the writer, finds little left.
        // What is left is counted against the log as the writer's latest
        // commit left it, not as the pass found it: a pass that took all it
        // found still leaves what was committed during its own syncs, a few
        // thousand frames, and copying those held the writer for tens of
        // milliseconds. Passes stop once what is left no longer shrinks
        // much: each costs its file syncs whatever it copies. PASSIVE never
        // waits for a reader; what a reader still holds is copied later.
        int left = checkpoint_frames;
        for (int pass = 0; pass < 8; ++pass) {
            int log = 0;
            int done = 0;
            if (sqlite3_wal_checkpoint_v2(maintenance_.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done) !=
                SQLITE_OK)
                break;
            const int now_left = log_frames_ - done;
            if (now_left < checkpoint_frames / 64 || 4 * now_left > 3 * left) break;
            left = now_left;
        }
        checkpoint_now();
        lock.lock();
        checkpoint_due_ = false;
    }
}

void Catalog::write_back_log() {
    // Opened once the log is there: it is created with the first connection
    // and removed only after the last one closes, after this thread ends.
    int fd = -1;
    std::unique_lock lock(writeback_mutex_);
    while (true) {
        writeback_cv_.wait(lock, [&] { return writeback_stopping_ || writeback_due_; });
        if (writeback_stopping_) break;
        writeback_due_ = false;
        lock.unlock();
        if (fd < 0) fd = open_log_for_writeback(name_ + "-wal");
        if (fd >= 0) start_log_writeback(fd);
        lock.lock();
    }
    close_log_for_writeback(fd);
}

void Catalog::refresh_statistics() {
    if (writes_since_statistics_ < writes_before_statistics) return;
    if (pending_writes_ > 0 || steady_ms() - last_write_ms_ < quiet_before_statistics.count()) return;
    writes_since_statistics_ = 0;
    auto* handle = maintenance_.getHandle();
    // Gives up (SQLite undoes the whole rebuild) the moment a writer waits.
    sqlite3_progress_handler(
        handle, 1000, [](void* self) -> int { return static_cast<Catalog*>(self)->pending_writes_ > 0 ? 1 : 0; },
        this);
    bool rebuilt = false;
    try {
        if (planner_statistics_stale(maintenance_)) {
            maintenance_.exec("ANALYZE");
            rebuilt = true;
        }
    } catch (const SQLite::Exception&) {
        // Interrupted or refused: tried again after the next many writes.
        writes_since_statistics_ = writes_before_statistics;
    }
    sqlite3_progress_handler(handle, 0, nullptr, nullptr);
    // The pages it read are of no further use to this connection.
    sqlite3_db_release_memory(handle);
    if (rebuilt) stats_epoch_.fetch_add(1);
}

Connection& Catalog::reader_connection(ReaderSlot& slot) {
    const std::uint64_t epoch = stats_epoch_.load();
    if (slot.stats_epoch == epoch || name_.empty()) return *slot.conn;
    try {
        auto fresh = std::make_unique<Connection>(open_connection(name_, true));
        slot.conn = std::move(fresh);
        slot.stats_epoch = epoch;
    } catch (const SQLite::Exception& e) {
        log::warn("Gleanfold::store", "reader connection not reopened", {{"error", std::string(e.what())}});
        slot.stats_epoch = epoch;
    }
    return *slot.conn;
}

bool Catalog::checkpoint_now() {
    // The frames committed during the pass beside the writer, copied with the
    // writer held so that no frame is added meanwhile, and the log started
    // over. A pass only ever beside a stream of commits never catches up, so
    // the log only grew, and every commit asked for another pass with its
    // two file syncs. RESTART waits for the reads on older frames, then for
    // those still on the log: left to the next commit, the log starts over
    // only if no read is on it, and with the library read back to back one
    // always was, so it grew until every batch of writers waited for a copy.
    // Reads that begin once all is copied read the database file and hold
    // nothing up, so the wait is for the reads under way, woken as each ends.
    // The library's long reads still on the log end first, with the writer
    // going on meanwhile; new ones wait at the door until the log has
    // started over, so the copy holding the writer waits only for short
    // reads. One that outlasts the drain is waited for as any other.
    close_door_and_drain(long_reads_drain);
    struct Reopen {
        Catalog& c;
        ~Reopen() { c.open_door(); }
    } reopen{*this};
    auto guard = lock_catalog(*this);
    int log = -1;
    int done = -1;
    reads_wait_until_ = std::chrono::steady_clock::now() + reads_wait;
    const int rc = sqlite3_wal_checkpoint_v2(guard.db().getHandle(), nullptr, SQLITE_CHECKPOINT_RESTART, &log, &done);
    reads_wait_until_ = {};
    // Busy with counts: a read outlasted the wait; what it allowed was copied.
    const bool outlasted = rc == SQLITE_BUSY && log >= 0;
    if (rc != SQLITE_OK && !outlasted) {
        // A failed copy sets both counts to -1: the log is not empty. Busy
        // is the pass beside the writer holding the copy; anything else (an
        // I/O error) leaves the log growing, which must not go unseen.
        if (rc != SQLITE_BUSY)
            log::warn("Gleanfold::store", "catalog log not copied into the database",
                      {{"error", std::string(sqlite3_errstr(rc))}});
        held_back_ = true;
        return rc != SQLITE_BUSY;
    }
    const bool copied = rc == SQLITE_OK;
    // Counted again from the next commit, which starts the log over.
    if (log == done) log_frames_ = 0;
    // A log that grew past its bound behind another program's read is cut
    // only by the commit that starts it over: with nothing more written it
    // kept its hundreds of megabytes. Cut at once, without waiting for a
    // reader: one still on the log leaves it to the next try.
    bool oversized = copied && log_bytes() > log_limit_bytes;
    if (oversized) {
        no_busy_wait_ = true;
        sqlite3_wal_checkpoint_v2(guard.db().getHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        no_busy_wait_ = false;
        oversized = log_bytes() > log_limit_bytes;
    }
    held_back_ = !copied || oversized;
    return true;
}

std::uintmax_t Catalog::log_bytes() const {
    if (name_.empty()) return 0;
    std::error_code ec;
    const auto n = std::filesystem::file_size(name_ + "-wal", ec);
    return ec ? 0 : n;
}

CatalogGuard lock_catalog(Catalog& catalog) { return CatalogGuard(catalog); }

ReadGuard read_catalog(Catalog& catalog) {
    const bool is_long = long_read_thread && long_reads_here == 0;
    if (is_long) catalog.enter_long_read();
    struct Counted {
        Catalog& c;
        bool on;
        ~Counted() {
            if (on) c.leave_long_read();
        }
    } counted{catalog, is_long};
    const std::size_t n = catalog.readers_.size();
    const std::size_t first = catalog.next_reader_.fetch_add(1);
    auto take = [&]() -> std::optional<std::pair<std::unique_lock<std::mutex>, Catalog::ReaderSlot*>> {
        for (std::size_t k = 0; k < n; ++k) {
            auto& slot = *catalog.readers_[(first + k) % n];
            std::unique_lock lock(slot.mutex, std::try_to_lock);
            if (lock) return std::pair{std::move(lock), &slot};
        }
        return std::nullopt;
    };
    auto taken = take();
    // Every slot busy: the first given back is taken, not one picked
    // beforehand, which may be held by a long read while others come free.
    while (!taken) {
        {
            std::unique_lock lock(catalog.slots_mutex_);
            catalog.slots_waited_for_.fetch_add(1);
            catalog.slots_cv_.wait_for(lock, std::chrono::milliseconds(1));
            catalog.slots_waited_for_.fetch_sub(1);
        }
        taken = take();
    }
    counted.on = false;  // the guard's from here
    return ReadGuard(catalog, std::move(taken->first), catalog.reader_connection(*taken->second), is_long);
}

CatalogResult<void> Catalog::write(WriteWork work, WriteCancel cancelled) {
    // Seen by a statistics rebuild, which then gives way.
    pending_writes_.fetch_add(1);
    struct Done {
        Catalog& c;
        ~Done() {
            c.pending_writes_.fetch_sub(1);
            c.writes_since_statistics_.fetch_add(1);
            c.last_write_ms_ = steady_ms();
        }
    } done{*this};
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
            if (log_frames_ >= 2 * checkpoint_frames) {
                // The passes beside the writer fell far behind (slow file
                // syncs): the writers wait for the copy rather than grow the
                // log on. Below twice the bound the passes are left to
                // finish: a copy here meanwhile only took the copy lock from
                // them, cut their passes short and held the writer for the
                // rest.
                // A pass of the maintenance thread holding the copy answers
                // busy at once; waiting only then for that pass to end keeps
                // the log bounded when its syncs are slow (a busy disk).
                q.unlock();
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (!checkpoint_now() && log_frames_ >= 2 * checkpoint_frames && !stop_waiting_ &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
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

void Catalog::mark_done(const std::vector<PendingWrite*>& batch, const PendingWrite* leader) {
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

void Catalog::run_batch(std::vector<PendingWrite*>& batch) {
    auto guard = lock_catalog(*this);
    struct Running {
        Catalog& c;
        ~Running() { c.batch_ = nullptr; }
    } running{*this};
    batch_ = &batch;
    auto& db = guard.db();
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
            poisoned_ = true;
            undo();
        }
        if (undone) return;  // its result is already its error
        if (rolled_back()) break;  // SQLite rolled the whole transaction back
    }
    commit();
}

std::expected<std::shared_ptr<Catalog>, std::string> open_catalog(const std::filesystem::path& path) {
    // SQLite's allocation statistics take a process-wide mutex around every
    // allocation; nothing here reads them. Only possible before SQLite's
    // first use, and harmless to ask for later (it is then refused).
    static const int memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)memstatus_off;
    install_page_cache();
    if (path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    auto name = path_text(path);
    if (!name) return std::unexpected(name.error());
    try {
        SQLite::Database writer = open_connection(*name, false);
        apply_schema(writer);
        refresh_planner_statistics(writer);
        std::vector<SQLite::Database> readers;
        for (std::size_t i = 0, n = reader_count(); i < n; ++i) readers.push_back(open_connection(*name, true));
        return std::make_shared<Catalog>(std::move(writer), std::move(readers), open_connection(*name, false), *name);
    } catch (const SQLite::Exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const std::system_error& e) {
        // a thread of its own that the system would not start
        return std::unexpected(std::string("cannot start the catalog's threads: ") + e.what());
    }
}

std::expected<std::shared_ptr<Catalog>, std::string> open_catalog_at_startup(const std::filesystem::path& path) {
    auto catalog = open_catalog(path);
    if (!catalog) return std::unexpected("cannot open catalog " + path.string() + ": " + catalog.error());
    auto stats = catalog_stats(**catalog);
    if (stats)
        log::info("Gleanfold", "catalog ready",
                  {{"items", stats->items}, {"scored", stats->scored}, {"decided", stats->decided}});
    else
        log::warn("Gleanfold", "catalog stats failed", {{"error", stats.error().message}});
    return catalog;
}

}  // namespace gf::store
