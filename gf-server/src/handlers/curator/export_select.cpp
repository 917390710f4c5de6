#include "handlers/curator/export_select.hpp"

#include <algorithm>

namespace gf::handlers {

bool is_exportable(const curator::JobItem& item, const std::optional<float>& min_score) {
    if (item.stage != curator::ItemStage::classified && !item.manual) return false;
    if (item.manual || !min_score) return item.kept();
    // A NaN threshold admits nothing: every comparison with it is false.
    return item.scores.vuzaviz_score && *item.scores.vuzaviz_score >= *min_score;
}

void sort_export_order(std::vector<curator::JobItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const curator::JobItem& a, const curator::JobItem& b) {
        if (a.manual != b.manual) return a.manual;
        const float sa = a.scores.vuzaviz_score.value_or(0.0f);
        const float sb = b.scores.vuzaviz_score.value_or(0.0f);
        // Scores that do not compare (NaN) count as equal and fall through to the id.
        if (sa > sb) return true;
        if (sb > sa) return false;
        return a.item.id < b.item.id;
    });
}

}  // namespace gf::handlers
