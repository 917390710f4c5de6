#pragma once
// The library listing's filter and paging, and the SQL filter built from it.
// Every user value reaches SQLite as a bound parameter, never as SQL text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gf::store {

struct LibraryQuery {
    std::optional<std::string> q;
    std::optional<std::string> tag;
    std::optional<std::string> material;
    std::optional<std::string> domain;
    std::optional<double> min_score;
    std::optional<bool> kept;
    std::int64_t limit = 120;  // the handler keeps it within 1..500
    std::int64_t offset = 0;   // the handler keeps it at 0 or more
};

using FilterParam = std::variant<std::string, double>;

struct LibraryFilter {
    std::string text;                 // from FROM onward, without ORDER BY
    std::vector<FilterParam> params;  // in the order of the "?" placeholders
    std::string id = "i.item_id";     // the column holding a match's item id
};

LibraryFilter build_library_filter(const std::optional<std::string>& q, const std::optional<std::string>& tag,
                                   const std::optional<std::string>& material, const std::optional<std::string>& domain,
                                   std::optional<double> min_score, bool kept_only);

// The same matches for the count statement, in a form SQLite counts without
// visiting what no active filter reads: over the listed items' narrow rows,
// a text of three characters or more found through the text index first
// (its query one parameter more, ahead of the LIKE patterns).
// With both a tag and a material, `tag_per_item` or `material_per_item`
// tests the one with more items on each match of the other, instead of
// listing all of its items.
LibraryFilter build_library_count_filter(const std::optional<std::string>& q, const std::optional<std::string>& tag,
                                         const std::optional<std::string>& material,
                                         const std::optional<std::string>& domain, std::optional<double> min_score,
                                         bool kept_only, bool tag_per_item = false, bool material_per_item = false);

// The same matches again, for picking a page's items by id alone (the
// listing index holds the page order): joins only what an active filter
// reads, and tests each of the tag and material clauses either per item or
// by the tag's range of the tag index, whichever reads fewer rows for it.
// With `walk_listing` (many matches) no other index is used, so the listing
// is walked newest first. With `matches_known` the filter's matches are in
// a ListedMatches scope (listed_matches.hpp): the walk tests each item by
// that alone, and otherwise it stands for the text's LIKE.
LibraryFilter build_library_pick_filter(const LibraryQuery& query, bool tag_by_range, bool material_by_range,
                                        bool walk_listing, bool matches_known = false);

// The same matches once more, for testing given items: every clause a
// lookup of the item's own rows (its item found by `i.item_id`, which the
// caller ties to the items under test), none read through a filter's index.
LibraryFilter build_library_member_filter(const LibraryQuery& query);

// A listing whose total the catalog keeps counted: every listed item, or
// those under one tag (any kind) or one material tag, with no other filter.
struct CountedListing {
    enum Kind { all, one_tag, one_material } kind = all;
    std::string tag;  // as stored: trimmed and lower case
};
std::optional<CountedListing> counted_listing(const LibraryQuery& query);

// A listing filtered by no more than the domain, the minimum score and the
// kept flag: the catalog keeps its listed items counted by those three.
struct FacetListing {
    std::optional<std::string> domain;  // trimmed, case kept
    std::optional<double> min_score;    // finite
    bool kept_only = false;
};
std::optional<FacetListing> facet_listing(const LibraryQuery& query);

// A tag or material filter as the tags are stored (trimmed, lower case);
// nullopt for one that filters nothing.
std::optional<std::string> stored_tag(const std::optional<std::string>& text);

// Whether the text index can find a search text: three characters or more
// (its trigrams), valid UTF-8 without NUL. Shorter text is read item by item.
bool text_index_serves(std::string_view text);
// The index's query for the items holding trigrams of the text that cover
// it, each quoted so every character is literal. Given a text the index
// serves.
std::string text_index_query(std::string_view text);

// Backslash first, so the escapes added for % and _ are not doubled again.
std::string escape_like(std::string_view text);

}  // namespace gf::store
