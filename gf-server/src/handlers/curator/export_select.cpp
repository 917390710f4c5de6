#include "handlers/curator/export_select.hpp"

#include <algorithm>
#include <numeric>

namespace gf::handlers {

bool is_exportable(const curator::JobItem& item, const std::optional<float>& min_score) {
    if (item.stage != curator::ItemStage::classified && !item.manual) return false;
    if (item.manual || !min_score) return item.kept();
    // A NaN threshold admits nothing: every comparison with it is false.
    return item.scores.vuzaviz_score && *item.scores.vuzaviz_score >= *min_score;
}

void sort_export_order(std::vector<curator::JobItem>& items) {
    // Sorted by position, then moved once: an item is too big to shuffle
    // through every step of a merge sort.
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&items](std::size_t ia, std::size_t ib) {
        const curator::JobItem& a = items[ia];
        const curator::JobItem& b = items[ib];
        if (a.manual != b.manual) return a.manual;
        // Single precision, as the scores were computed (exact on the record's widened values).
        const auto sa = static_cast<float>(a.scores.vuzaviz_score.value_or(0.0));
        const auto sb = static_cast<float>(b.scores.vuzaviz_score.value_or(0.0));
        // Scores that do not compare (NaN) count as equal and fall through to the id.
        if (sa > sb) return true;
        if (sb > sa) return false;
        return a.item.id < b.item.id;
    });
    std::vector<curator::JobItem> sorted;
    sorted.reserve(items.size());
    for (std::size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

}  // namespace gf::handlers
