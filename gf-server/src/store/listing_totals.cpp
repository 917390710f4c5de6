#include "store/listing_totals.hpp"

#include <algorithm>

namespace gf::store {

std::shared_ptr<ListingTotals::Kept> ListingTotals::entry(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto [it, added] = kept_.try_emplace(key);
    if (added) {
        it->second = std::make_shared<Kept>();
        if (kept_.size() > most_kept) {
            // The least recently used goes; a read still using it keeps it
            // alive until it is done.
            auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
                return a.second->used < b.second->used;
            });
            if (oldest != it) kept_.erase(oldest);
        }
    }
    it->second->used = ++uses_;
    return it->second;
}

ListingTotals::Found ListingTotals::total(const std::string& key, const Reads& reads) {
    const auto kept_ptr = entry(key);
    Kept& kept = *kept_ptr;
    std::lock_guard lock(kept.mutex);
    if (kept.filled) {
        // Of a moment before the one kept: not to be taken back to it.
        if (kept.at > reads.log_end) return Found{kept.matches->size(), true, nullptr};
        // From the change at `at` on, which may stand for later changes of
        // its item too (schema_changes.cpp): numbered one on from the last,
        // so the log holds them all while its oldest is no later than that.
        const auto start = reads.log_start();
        if (!start || *start <= std::max<std::int64_t>(kept.at, 1)) {
            std::vector<std::pair<std::int64_t, bool>> changed;
            reads.changed(kept.at, reads.log_end, changed);
            // Changed on a copy: a read given the set earlier may still be
            // testing items against it (a use count of one, read without
            // ordering, would not tell that it is done).
            if (!changed.empty()) {
                auto next = std::make_shared<ItemIdSet>(*kept.matches);
                for (const auto& [id, matches] : changed) {
                    if (matches) next->insert(id);
                    else next->erase(id);
                }
                kept.matches = std::move(next);
            }
            kept.at = reads.log_end;
            return Found{kept.matches->size(), false, kept.matches};
        }
    }
    // Counted into a set of its own: one that fails leaves the filter to
    // be counted by the next read.
    kept.filled = false;
    auto matches = std::make_shared<ItemIdSet>();
    reads.all(*matches);
    kept.matches = std::move(matches);
    kept.at = reads.log_end;
    kept.filled = true;
    {
        std::lock_guard count_lock(mutex_);
        ++full_counts_;
    }
    return Found{kept.matches->size(), false, kept.matches};
}

std::uint64_t ListingTotals::full_counts() const {
    std::lock_guard lock(mutex_);
    return full_counts_;
}

}  // namespace gf::store
