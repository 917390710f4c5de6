#include "gf/base/large_pages.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace gf::base {

namespace {

std::size_t rounded(std::size_t bytes) { return (bytes + large_page_bytes - 1) / large_page_bytes * large_page_bytes; }

}  // namespace

void* map_large_pages(std::size_t bytes) {
    const std::size_t size = rounded(bytes);
    // Mapped a large page longer than needed, then trimmed to an aligned
    // stretch: the kernel backs only aligned stretches with large pages.
    const std::size_t mapped = size + large_page_bytes;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const auto aligned = (start + large_page_bytes - 1) / large_page_bytes * large_page_bytes;
    if (aligned > start) ::munmap(p, aligned - start);
    if (const auto tail = start + mapped - (aligned + size); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    // Only advice: without large pages the memory is the same, just slower to fill.
    (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmap_large_pages(void* p, std::size_t bytes) noexcept {
    if (p) ::munmap(p, rounded(bytes));
}

}  // namespace gf::base
