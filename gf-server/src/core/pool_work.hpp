#pragma once
// Counts blocking-pool tasks that may wait long (a catalog write behind
// another program's lock, a file write to a hung disk) and whose completion
// resumes a task on the runtime's loops. Held by the task's function object,
// which goes only after the completion has been posted; so while the count
// is above zero the loops must not be destroyed (exit_if_blocking_work_left).
#include <atomic>
#include <cstddef>

namespace gf::core {

inline std::atomic<std::size_t>& pool_work_count() {
    static std::atomic<std::size_t> n{0};
    return n;
}

class PoolWork {
public:
    PoolWork() { pool_work_count().fetch_add(1); }
    PoolWork(const PoolWork&) : PoolWork() {}
    PoolWork(PoolWork&& other) noexcept : live_(other.live_) { other.live_ = false; }
    PoolWork& operator=(const PoolWork&) = delete;
    PoolWork& operator=(PoolWork&&) = delete;
    ~PoolWork() {
        if (live_) pool_work_count().fetch_sub(1);
    }

private:
    bool live_ = true;
};

}  // namespace gf::core
