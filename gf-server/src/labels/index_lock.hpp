#pragma once
// A blocking read-write lock over the LabelIndex. A writer that unwinds
// while holding it (an allocation that failed half-way through an update,
// say) may leave the index half-updated; instead of refusing every later
// caller until a restart, the index is then marked stale, and the next
// refresh rebuilds it from the file, which is always the truth.
#include "labels/label_error.hpp"
#include "labels/label_index.hpp"

#include <cstdint>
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
            if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) owner_->index_.file_len = stale_file_len;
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

    // No label file has this length, so the next refresh always rebuilds.
    static constexpr std::uint64_t stale_file_len = ~std::uint64_t{0};

    LabelResult<Read> read() { return Read(mutex_, index_); }
    LabelResult<Write> write() { return Write(*this); }

private:
    std::shared_mutex mutex_;
    LabelIndex index_;
};

}  // namespace gf::labels
