#include "store/engine/reader_pool.hpp"

#include "gf/log/log.hpp"
#include "store/catalog.hpp"

#include <sqlite3.h>

#include <optional>
#include <utility>

namespace gf::store::engine {
namespace {

// The longest a long read waits at the closed door: whatever holds the
// start-over up (a slow sync, another program's lock on the writer), past
// this the read goes in and the copy waits for it as for any other.
constexpr std::chrono::milliseconds long_reads_door_limit{200};

thread_local int long_reads_here = 0;
thread_local bool long_read_thread = false;

}  // namespace

bool read_is_long() { return long_read_thread && long_reads_here == 0; }
void long_read_started() { ++long_reads_here; }
void long_read_ended() { --long_reads_here; }

ReaderPool::ReaderPool(std::vector<SQLite::Database> readers, std::string name) : name_(std::move(name)) {
    for (auto& r : readers) slots_.push_back(std::make_unique<Slot>(std::move(r)));
}

ReaderPool::Taken ReaderPool::take(std::uint64_t epoch) {
    const std::size_t n = slots_.size();
    const std::size_t first = next_.fetch_add(1);
    auto try_take = [&]() -> std::optional<std::pair<std::unique_lock<std::mutex>, Slot*>> {
        for (std::size_t k = 0; k < n; ++k) {
            auto& slot = *slots_[(first + k) % n];
            std::unique_lock lock(slot.mutex, std::try_to_lock);
            if (lock) return std::pair{std::move(lock), &slot};
        }
        return std::nullopt;
    };
    auto taken = try_take();
    // Every slot busy: the first given back is taken, not one picked
    // beforehand, which may be held by a long read while others come free.
    while (!taken) {
        {
            std::unique_lock lock(slots_mutex_);
            slots_waited_for_.fetch_add(1);
            slots_cv_.wait_for(lock, std::chrono::milliseconds(1));
            slots_waited_for_.fetch_sub(1);
        }
        taken = try_take();
    }
    return Taken{std::move(taken->first), &connection_of(*taken->second, epoch)};
}

Connection& ReaderPool::connection_of(Slot& slot, std::uint64_t epoch) {
    if (slot.epoch == epoch || name_.empty()) return *slot.conn;
    slot.epoch = epoch;
    // A connection opened by path onto a file that replaced the catalog's
    // would read another file against the catalog's log: checked before the
    // open and, on the connection's own file, after it.
    if (may_open_ && !may_open_()) return *slot.conn;
    try {
        auto fresh = std::make_unique<Connection>(open_connection(name_, Role::reader));
        int moved = 0;
        sqlite3_file_control(fresh->db.getHandle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
        if (moved || (may_open_ && !may_open_())) return *slot.conn;
        slot.conn = std::move(fresh);
    } catch (const SQLite::Exception& e) {
        log::warn("Gleanfold::store", "reader connection not reopened", {{"error", std::string(e.what())}});
    }
    return *slot.conn;
}

void ReaderPool::given_back() {
    if (slots_waited_for_.load() > 0) {
        { std::lock_guard lock(slots_mutex_); }
        slots_cv_.notify_one();
    }
    if (reads_waited_for_.load() == 0) return;
    {
        std::lock_guard lock(reads_mutex_);
        ++reads_ended_;
    }
    reads_cv_.notify_all();
}

void ReaderPool::enter_long_read() {
    std::unique_lock lock(reads_mutex_);
    reads_cv_.wait_for(lock, long_reads_door_limit, [&] { return door_closed_by_ == 0; });
    ++long_reads_;
}

void ReaderPool::leave_long_read() {
    {
        std::lock_guard lock(reads_mutex_);
        --long_reads_;
    }
    reads_cv_.notify_all();
}

void ReaderPool::close_door_and_drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(reads_mutex_);
    ++door_closed_by_;
    reads_cv_.wait_for(lock, limit, [&] { return long_reads_ == 0; });
}

void ReaderPool::open_door() {
    {
        std::lock_guard lock(reads_mutex_);
        --door_closed_by_;
    }
    reads_cv_.notify_all();
}

void ReaderPool::wait_for_a_read_to_end(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(reads_mutex_);
    reads_waited_for_.fetch_add(1);
    const std::uint64_t seen = reads_ended_;
    reads_cv_.wait_until(lock, until, [&] { return reads_ended_ != seen; });
    reads_waited_for_.fetch_sub(1);
}

}  // namespace gf::store::engine

namespace gf::store {

LongReads::LongReads() : outer_(!engine::long_read_thread) { engine::long_read_thread = true; }
LongReads::~LongReads() {
    if (outer_) engine::long_read_thread = false;
}

}  // namespace gf::store
