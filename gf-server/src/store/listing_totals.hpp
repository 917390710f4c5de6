#pragma once
// The totals of the listings whose filters no count table covers (a tag or a
// material mixed with another filter, a text): counting one walks all its
// matches, a few hundred milliseconds for a tag on half the catalog, which
// during a run no page can pay at every commit. So a filter's matches are
// kept, as a set of item ids, with the position in the catalog's change log
// (schema_changes.hpp) they are exact at. A read brings them up to its own
// moment by testing again only the items logged since, and is then exact
// for the very transaction it reads in; only a filter's first read, or one
// kept from before the oldest change the log still holds, counts it all.
#include "store/item_id_set.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gf::store {

class ListingTotals {
public:
    // A bound on what user-typed filters can leave behind: each keeps up to
    // a bit per item (some 128 KB at a million items).
    static constexpr std::size_t most_kept = 64;

    // A filter's matches as the caller's read transaction sees them.
    struct Reads {
        // The position of the latest change logged.
        std::int64_t log_end = 0;
        // The position of the oldest change the log still holds (nothing
        // when it is empty).
        std::function<std::optional<std::int64_t>()> log_start;
        // Every match, into the set.
        std::function<void(ItemIdSet&)> all;
        // Each item logged from `from` up to `to`, and whether it matches.
        std::function<void(std::int64_t from, std::int64_t to, std::vector<std::pair<std::int64_t, bool>>&)> changed;
    };
    struct Found {
        std::int64_t total = 0;
        // Exact for a later moment than the read's: a read that began before
        // another brought the filter further.
        bool stale = false;
        // The matches themselves, exact at the read's moment (none when
        // stale): a snapshot later reads leave as it is.
        std::shared_ptr<const ItemIdSet> matches;
    };
    // The total of the filter `key`, exact at `reads.log_end` unless marked
    // stale. Reads of one filter take turns; of others, run side by side.
    Found total(const std::string& key, const Reads& reads);

    // How many times a filter was counted in full (for tests).
    std::uint64_t full_counts() const;

private:
    struct Kept {
        std::mutex mutex;
        bool filled = false;
        // Shared with the reads that were given it, so never changed in
        // place.
        std::shared_ptr<ItemIdSet> matches;
        std::int64_t at = 0;     // the log position it is exact at
        std::uint64_t used = 0;  // under the map's mutex
    };
    std::shared_ptr<Kept> entry(const std::string& key);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Kept>, std::less<>> kept_;
    std::uint64_t uses_ = 0;
    std::uint64_t full_counts_ = 0;
};

}  // namespace gf::store
