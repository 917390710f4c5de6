#pragma once
// The guards of the locks: a movable hold on a lock's shared state that
// releases exactly once, and the cell guards that add access to the value.
#include <memory>
#include <utility>

namespace gf::async::detail {

// `Release::release(State&)` gives the hold back. The state is shared, so a
// guard outliving its lock object stays safe to release.
template <typename State, typename Release>
class Hold {
public:
    Hold() = default;
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&& other) noexcept {
        if (this != &other) {
            unlock();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Hold() { unlock(); }

    void unlock() {
        if (auto s = std::move(state_)) Release::release(*s);
    }
    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

private:
    std::shared_ptr<State> state_;
};

// A lock guard plus the value it protects; `V` is const for read access.
template <typename LockGuard, typename V>
class CellGuard {
public:
    CellGuard() = default;
    CellGuard(LockGuard lock, V* value) : lock_(std::move(lock)), value_(value) {}
    CellGuard(CellGuard&& o) noexcept : lock_(std::move(o.lock_)), value_(std::exchange(o.value_, nullptr)) {}
    CellGuard& operator=(CellGuard&& o) noexcept {
        lock_ = std::move(o.lock_);
        value_ = std::exchange(o.value_, nullptr);
        return *this;
    }

    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }
    void unlock() {
        value_ = nullptr;
        lock_.unlock();
    }
    bool owns_lock() const { return lock_.owns_lock(); }
    explicit operator bool() const { return owns_lock(); }

private:
    LockGuard lock_;
    V* value_ = nullptr;
};

}  // namespace gf::async::detail
