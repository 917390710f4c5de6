#pragma once
// A blocking read-write lock over the LabelIndex that stays poisoned once a
// writer unwinds while holding it: the index may be half-updated then, and
// every later taker gets "labels index poisoned" instead of a wrong answer.
#include "labels/label_error.hpp"
#include "labels/label_index.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace gf::labels {

class IndexLock {
public:
    class Read {
    public:
        const LabelIndex& operator*() const { return *index_; }
        const LabelIndex* operator->() const { return index_; }

    private:
        friend class IndexLock;
        Read(std::shared_mutex& m, const LabelIndex& i) : lock_(m), index_(&i) {}
        std::shared_lock<std::shared_mutex> lock_;
        const LabelIndex* index_;
    };

    class Write {
    public:
        Write(Write&& other) noexcept
            : owner_(other.owner_), lock_(std::move(other.lock_)), uncaught_(other.uncaught_) {}
        ~Write() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
        }
        LabelIndex& operator*() const { return owner_->index_; }
        LabelIndex* operator->() const { return &owner_->index_; }

    private:
        friend class IndexLock;
        explicit Write(IndexLock& o) : owner_(&o), lock_(o.mutex_), uncaught_(std::uncaught_exceptions()) {}
        IndexLock* owner_;
        std::unique_lock<std::shared_mutex> lock_;
        int uncaught_;
    };

    LabelResult<Read> read() {
        Read r(mutex_, index_);
        if (poisoned_) return std::unexpected(poisoned_error());
        return r;
    }
    LabelResult<Write> write() {
        Write w(*this);
        if (poisoned_) return std::unexpected(poisoned_error());
        return w;
    }
    bool poisoned() const { return poisoned_; }

private:
    static LabelError poisoned_error() { return LabelError{LabelErrorKind::poisoned, "labels index poisoned"}; }

    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    LabelIndex index_;
};

}  // namespace gf::labels
