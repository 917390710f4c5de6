#pragma once
// Items by their source item id, their registration after a download, and
// the per-kind replacement of their tags.
#include "store/catalog_error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::store {

class Catalog;
class CatalogGuard;
struct Connection;

struct ItemRow {
    std::int64_t item_id = 0;
    std::string source_item_id;
    std::optional<std::string> sha256;
    std::optional<std::string> local_path;
    std::optional<std::string> phash;
    bool is_thumbnail = false;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> meta_json;
};

struct TagEntry {
    std::string tag;
    std::optional<double> score;
};

struct FetchedItem {
    std::string source;
    std::string source_item_id;
    std::optional<std::string> image_url;  // absent keeps the stored one
    std::optional<std::string> ext;        // stored on the first registration only
    std::optional<std::string> meta_json;  // absent keeps the stored one
    std::string sha256;
    std::string local_path;
    std::optional<std::string> served_url;  // absent clears the stored one
    bool is_thumbnail = false;
    std::optional<std::int64_t> width;   // absent keeps the stored one
    std::optional<std::int64_t> height;  // absent keeps the stored one
    std::vector<TagEntry> tags;          // kind "source"
};

// Blocking; call from the blocking pool.
CatalogResult<std::optional<ItemRow>> item_by_source_id(Catalog& catalog, std::string_view source_item_id);

// Blocking; returns once the registration is committed. A failed step is
// logged as a warning and the registration goes on as far as it can; the
// first failure (or the commit's) is the result, for the run to count.
// `cancelled`: see Catalog::write.
CatalogResult<void> register_item(Catalog& catalog, const FetchedItem& item, std::function<bool()> cancelled = {});
// Its steps on the held writer connection, inside a write; `upserted`: the
// row was already upserted by upsert_items_together.
CatalogResult<void> register_item_steps(CatalogGuard& guard, const FetchedItem& item, bool upserted = false);
// The upserts of several registrations in one statement, inside a write, so
// that the text index takes their rows as one piece: after a text change,
// each statement of a transaction has the index write out what it holds,
// and one upsert per item cost every item a small index segment and its
// merges, some two fifths of a registration. False when the statement
// failed (nothing of it is kept): each registration then makes its own.
bool upsert_items_together(CatalogGuard& guard, const std::vector<const FetchedItem*>& items);

// Replaces every tag of `kind` of the item in one transaction; tags are
// trimmed and lower-cased, empty ones skipped, the later duplicate wins.
CatalogResult<void> replace_tags(Catalog& catalog, std::int64_t item_id, std::string_view kind,
                                 const std::vector<TagEntry>& tags);

// The same on a connection already held, so a caller can make them part of
// one larger write (or, for the lookup, of one read). Tag replacement that
// fails part way and then cannot undo what it wrote throws SQLite::Exception
// instead, so that the whole write it is part of is undone rather than
// committed with part of the tags.
CatalogResult<std::optional<ItemRow>> item_by_source_id(Connection& conn, std::string_view source_item_id);
CatalogResult<void> replace_tags(CatalogGuard& guard, std::int64_t item_id, std::string_view kind,
                                 const std::vector<TagEntry>& tags);

}  // namespace gf::store
