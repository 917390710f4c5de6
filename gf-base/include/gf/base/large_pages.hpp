#pragma once
// An allocator for arrays of tens of megabytes that are filled once and
// dropped (a listing of a million names and its sort): each is mapped on its
// own and asked for large pages, so that filling it costs a page fault per
// 2 MiB instead of per 4 KiB, and a mapping given back is kept (up to a
// bound, its pages free for the kernel to take) for the next array of its
// size. Faults are most of the cost of filling fresh memory, on virtual
// machines above all. Smaller arrays use the heap.
#include <cstddef>
#include <new>
#include <type_traits>

namespace gf::base {

inline constexpr std::size_t large_page_bytes = std::size_t{2} << 20;

// Memory of at least `bytes`, aligned to a large page; throws bad_alloc.
void* map_large_pages(std::size_t bytes);
void unmap_large_pages(void* p, std::size_t bytes) noexcept;

template <typename T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < large_page_bytes) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
        return static_cast<T*>(map_large_pages(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < large_page_bytes) ::operator delete(p, std::align_val_t{alignof(T)});
        else unmap_large_pages(p, bytes);
    }
    template <typename U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }
};

// A fixed array of plain values left as the allocator gives them (not
// zeroed): for arrays every element of which is written before it is read,
// by several threads at once.
template <typename T>
class LargeArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    explicit LargeArray(std::size_t n) : n_(n), p_(n ? LargePageAllocator<T>().allocate(n) : nullptr) {}
    ~LargeArray() {
        if (p_) LargePageAllocator<T>().deallocate(p_, n_);
    }
    LargeArray(const LargeArray&) = delete;
    LargeArray& operator=(const LargeArray&) = delete;
    std::size_t size() const { return n_; }
    T* data() { return p_; }
    T& operator[](std::size_t i) { return p_[i]; }
    const T& operator[](std::size_t i) const { return p_[i]; }
    T* begin() { return p_; }
    T* end() { return p_ + n_; }

private:
    std::size_t n_;
    T* p_;
};

}  // namespace gf::base
