/*
 * Builds the listing reply as one string: two passes over the items yield the label counts and the
 * score summary, which are turned into small JSON objects and placed around the rows. Both passes
 * read the vector the rows are written from, so each `total` equals the number of rows. Malformed
 * lines arrive only as a number and are in neither total.
 */
#include "handlers/label/scored_reply.hpp"

#include "core/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace gf::handlers {

namespace json = boost::json;

namespace {

// The score at four decimals, halves away from zero, clamped to 64 bits:
// 0.25 and 0.25004 are one value, 0.25 and 0.25006 two.
std::int64_t score_bucket(double score) {
    // 0.25004 becomes 2500.4 and rounds to 2500, while 0.25006 becomes 2500.6 and rounds to 2501.
    double r = std::round(score * 10000.0);
    constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
    // The largest 64-bit integer has no exact double and rounds up to 2^63. The test below must
    // therefore include equality, since casting that value would be undefined behaviour.
    constexpr double hi = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    if (r <= lo) return std::numeric_limits<std::int64_t>::min();
    if (r >= hi) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(r);
}

}  // namespace

LabelCounts count_labels(const std::vector<ScoredItem>& items) {
    LabelCounts c;
    c.total = items.size();
    for (const auto& item : items) {
        // The match is exact, so "Normal" counts as untagged. Each item lands in one group, and
        // the four groups add up to `total`.
        const std::string* l = item.label ? &*item.label : nullptr;
        if (l && *l == "petrified") ++c.petrified;
        else if (l && *l == "partial") ++c.partial;
        else if (l && *l == "normal") ++c.normal;
        else ++c.untagged;
    }
    return c;
}

ScoreStats summarize_scores(const std::vector<ScoredItem>& items) {
    ScoreStats s;
    s.total = items.size();
    std::unordered_set<std::int64_t> buckets;
    for (const auto& item : items) {
        // A NaN or infinite score counts in `total` only; it has no place in a range and NaN
        // cannot be cast to a bucket.
        if (!item.scores.vuzaviz_score || !std::isfinite(*item.scores.vuzaviz_score)) continue;
        double v = *item.scores.vuzaviz_score;
        ++s.scored;
        // The range keeps the unrounded values: scores 0.25 and 0.25004 give `distinct` 1 but a
        // `max` of 0.25004.
        s.min = s.min ? std::min(*s.min, v) : v;
        s.max = s.max ? std::max(*s.max, v) : v;
        buckets.insert(score_bucket(v));
    }
    s.distinct = buckets.size();
    return s;
}

json::object label_counts_json(const LabelCounts& c) {
    json::object o;
    o["normal"] = c.normal;
    o["partial"] = c.partial;
    o["petrified"] = c.petrified;
    o["total"] = c.total;
    o["untagged"] = c.untagged;
    return o;
}

json::object score_stats_json(const ScoreStats& s) {
    json::object o;
    o["distinct"] = s.distinct;
    if (s.max) o["max"] = core::json_f64(*s.max);
    if (s.min) o["min"] = core::json_f64(*s.min);
    o["scored"] = s.scored;
    o["total"] = s.total;
    return o;
}

http::Response build_scored_reply(const std::string& dataset, std::vector<ScoredItem> items,
                                  std::uint64_t malformed) {
    // The keys in ascending order, the items written as text one by one.
    std::string out;
    // Only a size estimate to limit regrowth, 320256 bytes for 1000 items; longer rows still fit
    // because the string grows.
    out.reserve(256 + items.size() * 320);
    out += "{\"counts\":";
    out += core::to_sorted_json(label_counts_json(count_labels(items)));
    out += ",\"dataset\":";
    core::append_json_string(out, dataset);
    out += ",\"items\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        append_scored_item_json(out, items[i]);
    }
    out += "],\"malformed_rows\":";
    out += std::to_string(malformed);
    out += ",\"score_stats\":";
    out += core::to_sorted_json(score_stats_json(summarize_scores(items)));
    out.push_back('}');
    return http::json_text_reply(200, std::move(out));
}

}  // namespace gf::handlers
