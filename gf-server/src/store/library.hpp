#pragma once
// The library listing (one page plus the total) and the tag counts.
#include "store/catalog_error.hpp"
#include "store/library_query.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gf::store {

class Catalog;

struct LibraryRow {
    std::int64_t item_id = 0;
    std::string source_item_id;
    std::string source;
    std::optional<std::string> local_path;
    std::optional<std::string> phash;
    std::optional<double> vuzaviz_score;
    std::optional<std::string> domain;
    std::optional<bool> keep;    // absent without a decision
    std::optional<bool> manual;  // absent without a decision
    bool is_thumbnail = false;
    std::optional<std::string> meta_json;
    std::vector<std::string> tags;       // every kind but "material", each text once
    std::vector<std::string> materials;  // ascending
};

struct LibraryPage {
    std::vector<LibraryRow> rows;  // newest first
    std::int64_t total = 0;        // all matches, regardless of limit and offset
    // The total is of a moment a little later than the rows': a read of the
    // same filter that began after this one brought it further first (see
    // listing_totals.hpp). Otherwise it is exact for the rows' moment.
    bool total_stale = false;
};

struct TagCount {
    std::string tag;
    std::int64_t count = 0;
};

CatalogResult<LibraryPage> library_page(Catalog& catalog, const LibraryQuery& query);

// With a kind: items per tag under that kind; without: distinct items per tag.
CatalogResult<std::vector<TagCount>> tag_counts(Catalog& catalog, const std::optional<std::string>& kind,
                                                std::int64_t limit);

}  // namespace gf::store
