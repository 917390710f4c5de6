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

}  // namespace gf::base
