#include "gf/base/large_pages.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <sys/mman.h>

namespace gf::base {

namespace {

std::size_t rounded(std::size_t bytes) { return (bytes + large_page_bytes - 1) / large_page_bytes * large_page_bytes; }

// Mappings given back, kept for the next arrays of their size. A fresh
// mapping is filled a fault at a time, and with large pages asked for the
// kernel may first compact memory to find them: tens of milliseconds, up to
// a few hundred on a busy machine, for the arrays of one listing. The pages
// of a kept mapping are marked free, so the kernel takes them back when it
// needs memory and they cost nothing to fill again when it did not.
class KeptMappings {
public:
    void* take(std::size_t size) {
        std::lock_guard lock(mutex_);
        // The smallest that fits, and not more than twice too large: its
        // tail is let go of, so a mapping is always its array's size.
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->size >= size && it->size <= 2 * size && (best == kept_.end() || it->size < best->size)) best = it;
        if (best == kept_.end()) return nullptr;
        Kept k = *best;
        kept_.erase(best);
        held_ -= k.size;
        if (k.size > size) ::munmap(static_cast<char*>(k.at) + size, k.size - size);
        return k.at;
    }
    bool give(void* p, std::size_t size) {
        std::lock_guard lock(mutex_);
        if (held_ + size > most_held) return false;
        (void)::madvise(p, size, MADV_FREE);
        kept_.push_back({p, size});
        held_ += size;
        return true;
    }

private:
    // About the arrays of one listing of a few million names.
    static constexpr std::size_t most_held = std::size_t{256} << 20;
    struct Kept {
        void* at;
        std::size_t size;
    };
    std::mutex mutex_;
    std::vector<Kept> kept_;
    std::size_t held_ = 0;
};

KeptMappings& kept_mappings() {
    static KeptMappings* k = new KeptMappings;  // used by arrays freed at exit
    return *k;
}

}  // namespace

void* map_large_pages(std::size_t bytes) {
    const std::size_t size = rounded(bytes);
    if (void* p = kept_mappings().take(size)) return p;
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
    if (!p) return;
    const std::size_t size = rounded(bytes);
    if (!kept_mappings().give(p, size)) ::munmap(p, size);
}

}  // namespace gf::base
