/*
 * Turns a parsed tag query into a list of searches without OR, one for each usable branch of its
 * expansion. Each branch's words are sorted into qualifiers, which fill fields of the search, and
 * plain tags, of which at most the first is sent. What the source cannot do is then taken out with
 * a warning, searches that come out equal are merged, and the cap limits how many remain. A caller
 * gets at least one search, even for an empty query.
 */
#include "curator/pipeline/planning.hpp"

#include "gf/client/source.hpp"
#include "gf/dork/expand.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace gf::curator {

namespace {

// One leading plus sign is accepted, but a plus sign alone is not a number.
std::optional<std::uint32_t> parse_u32(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps n within 32 bits before the next multiplication, so the
        // 64-bit sum cannot overflow however long the text is. 4294967295 passes and 4294967296 is
        // refused.
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += sep;
        out += words[i];
    }
    return out;
}

// Applies one qualifier word; false when the word is a tag word.
bool apply_qualifier(client::SearchQuery& q, std::string_view w, std::vector<std::string>& tags) {
    auto rest = [&](std::string_view prefix) { return w.substr(prefix.size()); };
    if (w.starts_with("text:")) {
        if (auto v = rest("text:"); !v.empty()) q.text = std::string(v);
    } else if (w.starts_with("creator:")) {
        auto v = rest("creator:");
        // The split is at the first colon, so "creator:a:b:c" gives "a" and "b:c". Without a
        // second colon the first part stays empty.
        auto colon = v.find(':');
        if (colon == std::string_view::npos)
            q.creator = client::CreatorScope{"", std::string(v)};
        else
            q.creator = client::CreatorScope{std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))};
    } else if (w.starts_with("match:")) {
        q.match_mode = w == "match:exact" ? client::MatchMode::Exact
                       : w == "match:text" ? client::MatchMode::Text
                                           : client::MatchMode::Default;
    } else if (w.starts_with("sort:")) {
        q.sort = w == "sort:oldest"    ? client::SortOrder::Oldest
                 : w == "sort:popular" ? client::SortOrder::Popular
                                       : client::SortOrder::Newest;
    } else if (w.starts_with("minfav:")) {
        if (auto n = parse_u32(rest("minfav:"))) q.minfav = *n;
    } else if (w.starts_with("since:")) {
        q.since = std::string(rest("since:"));
    } else if (w.starts_with("until:")) {
        q.until = std::string(rest("until:"));
    } else if (w.starts_with("tag:")) {
        if (auto v = rest("tag:"); !v.empty()) tags.emplace_back(v);
    } else {
        return false;
    }
    return true;
}

}  // namespace

BranchPlan plan_branches(const dork::DorkExpr& query, const client::Source& source, std::uint64_t cap) {
    BranchPlan plan;
    const auto expansion = dork::expand_branches(query);
    const std::uint64_t total = expansion.size();
    if (total == 0) {
        plan.branches.emplace_back();
        return plan;
    }
    std::uint64_t visited = 0;
    std::set<std::string> keys;
    for (const auto& branch : expansion) {
        if (plan.branches.size() >= cap) break;
        ++visited;
        client::SearchQuery q;
        // The source has to be known before the other words are handled, because the capabilities
        // asked for below depend on it. With several source: words the last one wins.
        for (const auto& w : branch)
            if (w.starts_with("source:")) q.source = w.substr(7);
        const auto caps = source.capabilities_for(q.source ? std::optional<std::string_view>(*q.source) : std::nullopt);

        std::vector<std::string> tags;
        for (const auto& w : branch) {
            if (w.starts_with("source:")) continue;
            if (!apply_qualifier(q, w, tags)) tags.push_back(w);
        }
        // The text for the warnings is built from the whole branch, source and qualifiers
        // included, so the user can recognise it.
        const std::string text = join(branch, " ");
        if (!tags.empty() && caps.supports_single_tag) q.tag = tags.front();
        if (tags.size() >= 2) {
            std::vector<std::string> rest;
            for (std::size_t i = 1; i < tags.size(); ++i) rest.push_back("`" + tags[i] + "`");
            plan.warnings.push_back(fmt::format(
                "branch `{}`: these APIs accept one tag per query, so only `{}` is sent to the server; {} are then "
                "matched locally against each item's own tags + title. That works for real tags (e.g. `statue "
                "genshin`), but a term that isn't an actual tag on the source may still narrow results sharply.",
                text, tags.front(), join(rest, ", ")));
        }
        // This must come before the filter test below: a branch whose one filter was text: has
        // none left once it is reset, and is then dropped as well.
        if (q.text && !caps.supports_text) {
            plan.warnings.push_back(
                fmt::format("branch `{}`: this source does not support free-text search; `text:` ignored", text));
            q.text.reset();
        }
        // Dates, minfav, sort and source do not count as filters here. A query with a single
        // branch is exempt, so a plain scan of the feed can still be asked for.
        if (total != 1 && !q.text && !q.tag && !q.creator) {
            plan.warnings.push_back(fmt::format(
                "branch `{}` pushes no filter (a NOT-only OR arm scans the whole feed) \u2014 dropped. Did you mean "
                "to AND it, e.g. `\u2026 -photo` instead of `\u2026 | -photo`?",
                text));
            continue;
        }
        // Merged searches take no place under the cap. Branches "a b" and "a c" on a source that
        // takes one tag both send just "a", so the second adds nothing.
        if (keys.insert(client::query_key(q)).second) plan.branches.push_back(std::move(q));
    }
    // Branches that were skipped or merged have been visited and are not counted here, so the
    // number covers just what the cap cut off. With 10 branches, a cap of 3 and the first three
    // all distinct, visited is 3 and 7 are reported.
    if (visited < total) {
        plan.dropped_branches = total - visited;
        plan.warnings.push_back(fmt::format(
            "{} OR branch(es) dropped by MAX_OR_BRANCHES={} \u2014 raise the cap or narrow the dork",
            plan.dropped_branches, cap));
    }
    // When each visited branch was dropped, one default search keeps the promise that the list is
    // never empty.
    if (plan.branches.empty()) plan.branches.emplace_back();
    return plan;
}

}  // namespace gf::curator
