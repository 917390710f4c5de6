#include "store/library.hpp"

#include "store/catalog.hpp"
#include "store/listed_matches.hpp"
#include "store/read_transaction.hpp"
#include "store/schema_counts.hpp"
#include "store/sql_values.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace gf::store {
namespace {

// The statement and its values, as the key of a kept result.
std::string result_key(const std::string& sql, const std::vector<FilterParam>& params) {
    std::string key = sql;
    for (const auto& p : params) {
        if (const auto* s = std::get_if<std::string>(&p)) {
            key += "\x01" + std::to_string(s->size()) + ":";
            key += *s;
        } else {
            key += "\x02" + std::to_string(std::bit_cast<std::uint64_t>(std::get<double>(p)));
        }
    }
    return key;
}

int bind_params(SQLite::Statement& st, const std::vector<FilterParam>& params) {
    int index = 0;
    for (const auto& p : params) {
        ++index;
        if (const auto* s = std::get_if<std::string>(&p)) st.bind(index, *s);
        else st.bind(index, std::get<double>(p));
    }
    return index;
}

// Listed items under a mix of the domain, score and kept filters: summed
// from the counts the triggers keep per (domain, kept, score bucket); of the
// threshold's own bucket, whose items fall on both sides of it, those at or
// above it are counted from the score index.
std::int64_t facet_total(ReadGuard& guard, const FacetListing& f) {
    std::int64_t total = 0;
    {
        auto sum = guard.cached(
            "SELECT COALESCE(SUM(listed), 0) FROM counted_facets\n"
            "WHERE (?1 IS NULL OR domain = ?1) AND (?2 = 0 OR kept = 1)\n"
            "AND (?3 IS NULL OR bucket > " GF_SCORE_BUCKET("?3") " OR (bucket = -2 AND 0 >= ?3))");
        if (f.domain) sum->bind(1, *f.domain);
        sum->bind(2, f.kept_only ? 1 : 0);
        if (f.min_score) sum->bind(3, *f.min_score);
        if (!sum->executeStep()) throw SQLite::Exception("count statement returned no row", SQLITE_ERROR);
        total = sql::integer(*sum, 0);
    }
    if (!f.min_score) return total;
    const double x = *f.min_score;
    const std::int64_t bucket = x < 0 ? -1 : x >= 1 ? 1000 : static_cast<std::int64_t>(x * 1000);
    // The bound only narrows the index's range (by a bucket to spare, for
    // rounding); the bucket test decides. The top bucket has none: it also
    // holds what is stored as text, which sorts above every number.
    const bool bounded = bucket < 1000;
    auto edge = guard.cached(std::string("SELECT COUNT(*) FROM scores s INDEXED BY idx_scores_score\n"
                                         "JOIN items i ON i.item_id = s.item_id\n"
                                         "WHERE s.vuzaviz_score >= ?1") +
                             (bounded ? " AND s.vuzaviz_score < ?2" : "") +
                             "\nAND " GF_SCORE_BUCKET("s.vuzaviz_score") " = " GF_SCORE_BUCKET("?1") "\n"
                             "AND i.local_path IS NOT NULL AND (?3 IS NULL OR s.domain = ?3)\n"
                             "AND (?4 = 0 OR EXISTS (SELECT 1 FROM decisions d WHERE d.item_id = s.item_id AND d.keep = 1))");
    edge->bind(1, x);
    if (bounded) edge->bind(2, static_cast<double>(bucket + 2) / 1000.0);
    if (f.domain) edge->bind(3, *f.domain);
    edge->bind(4, f.kept_only ? 1 : 0);
    if (!edge->executeStep()) throw SQLite::Exception("count statement returned no row", SQLITE_ERROR);
    return total + sql::integer(*edge, 0);
}

// A kept filter's matches as this read transaction sees them (see
// listing_totals.hpp): `count` finds them all the quickest way, `member`
// tests given items.
ListingTotals::Found kept_total(ReadGuard& guard, ListingTotals& totals, const LibraryFilter& count,
                                const LibraryFilter& member) {
    ListingTotals::Reads reads;
    {
        auto end = guard.cached("SELECT COALESCE(MAX(seq), 0) FROM item_changes");
        if (!end->executeStep()) throw SQLite::Exception("change log statement returned no row", SQLITE_ERROR);
        reads.log_end = sql::integer(*end, 0);
    }
    reads.log_start = [&]() -> std::optional<std::int64_t> {
        auto start = guard.cached("SELECT MIN(seq) FROM item_changes");
        if (!start->executeStep() || start->getColumn(0).isNull()) return std::nullopt;
        return sql::integer(*start, 0);
    };
    reads.all = [&](ItemIdSet& matches) {
        auto st = guard.cached("SELECT " + count.id + " " + count.text);
        bind_params(*st, count.params);
        while (st->executeStep()) matches.insert(sql::integer(*st, 0));
    };
    reads.changed = [&](std::int64_t from, std::int64_t to, std::vector<std::pair<std::int64_t, bool>>& out) {
        auto st = guard.cached("SELECT c.item_id, EXISTS (SELECT 1 " + member.text +
                               " AND i.item_id = c.item_id)\n"
                               "FROM (SELECT DISTINCT item_id FROM item_changes WHERE seq >= ? AND seq <= ?) c");
        const int n = bind_params(*st, member.params);
        st->bind(n + 1, from);
        st->bind(n + 2, to);
        while (st->executeStep()) out.emplace_back(sql::integer(*st, 0), sql::integer(*st, 1) != 0);
    };
    return totals.total(result_key(member.text, member.params), reads);
}

}  // namespace

CatalogResult<LibraryPage> library_page(Catalog& catalog, const LibraryQuery& query) {
    LibraryPage page;
    auto& totals = catalog.listing_totals();
    auto guard = read_catalog(catalog);
    try {
        // The rows and their total from one moment, though the writer commits meanwhile.
        ReadTransaction moment(guard.db());
        // The catalog's triggers keep how many items are listed, in all and
        // under each tag: the totals of the listings the library opens with,
        // and what tells how best to test a tag clause.
        const std::int64_t listed = [&] {
            auto st = guard.cached("SELECT n FROM counted_totals WHERE name = 'listed'");
            return st->executeStep() ? sql::integer(*st, 0) : 0;
        }();
        auto listed_under = [&](const std::optional<std::string>& text, bool material) -> std::optional<std::int64_t> {
            const auto tag = stored_tag(text);
            if (!tag) return std::nullopt;
            auto st = material ? guard.cached("SELECT listed FROM counted_tag_kinds WHERE tag = ?1 AND kind = 'material'")
                               : guard.cached("SELECT listed FROM counted_tags WHERE tag = ?1");
            st->bind(1, *tag);
            return st->executeStep() ? sql::integer(*st, 0) : 0;
        };
        const auto under_tag = listed_under(query.tag, false);
        const auto under_material = listed_under(query.material, true);
        // Tested per item, a page ending at `reach` walks about
        // reach * listed / n listed items for its rows, a tag lookup each;
        // by the tag's range of the index it reads the tag's n rows once.
        const double reach = static_cast<double>(query.offset) + static_cast<double>(query.limit);
        auto by_range = [&](std::optional<std::int64_t> n) {
            return n && static_cast<double>(*n) * static_cast<double>(*n) < reach * static_cast<double>(listed);
        };
        // A kept filter's matches at this moment, which pick its page.
        std::shared_ptr<const ItemIdSet> known;
        // The total first: how many items match tells how best to find the page.
        page.total = [&]() -> std::int64_t {
            // The listings the library opens with (all, one tag, one material)
            // have their totals kept by the catalog's triggers, exact at
            // every commit; so do those filtered by the domain, the score and
            // the kept flag alone.
            if (auto counted = counted_listing(query))
                return counted->kind == CountedListing::all       ? listed
                       : counted->kind == CountedListing::one_tag ? *under_tag
                                                                  : *under_material;
            if (auto facets = facet_listing(query)) return facet_total(guard, *facets);
            // Any other filter has its matches kept (see listing_totals.hpp),
            // brought up to this moment by the items changed since.
            // Of a tag and a material, the one with more items is tested on
            // each item of the other.
            const bool both = under_tag && under_material;
            const LibraryFilter count = build_library_count_filter(
                query.q, query.tag, query.material, query.domain, query.min_score, query.kept.value_or(false),
                both && *under_tag > *under_material, both && *under_material >= *under_tag);
            const auto found = kept_total(guard, totals, count, build_library_member_filter(query));
            page.total_stale = found.stale;
            known = found.matches;
            return found.total;
        }();
        {
            // The page's items are picked by id first, from the listing
            // index alone where no filter reads more: the columns of an item
            // (and the joins to its score and decision) are then read for
            // the page's rows only, not for every row an offset skips.
            // Many matches are found soonest walking the listing newest
            // first, which no index on a filtered column must turn into a
            // read of every match and a sort of them; few are found soonest
            // from such an index.
            const bool walk = static_cast<double>(page.total) * static_cast<double>(page.total) >=
                              reach * static_cast<double>(listed);
            // `edge`: only items at or after this (last_seen, item_id) in
            // the listing are looked at.
            auto read_rows = [&](bool walk_listing, std::optional<std::pair<std::int64_t, std::int64_t>> edge) {
                page.rows.clear();
                LibraryFilter f = build_library_pick_filter(query, by_range(under_tag), by_range(under_material),
                                                            walk_listing, known != nullptr);
                std::optional<ListedMatches> in_scope;
                if (known) in_scope.emplace(*known);
                if (edge) f.text += " AND i.last_seen >= ? AND (i.last_seen > ? OR i.item_id >= ?)";
                std::string sql =
                    "SELECT i.item_id, i.source_item_id, i.source, i.local_path, i.phash,\n"
                    "       s.vuzaviz_score, s.domain, d.keep, d.manual, i.is_thumbnail, i.meta_json\n"
                    "FROM (SELECT i.item_id, i.last_seen " +
                    f.text +
                    "\n      ORDER BY i.last_seen DESC, i.item_id DESC LIMIT ? OFFSET ?) p\n"
                    "CROSS JOIN items i ON i.item_id = p.item_id\n"
                    "LEFT JOIN scores s ON s.item_id = i.item_id\n"
                    "LEFT JOIN decisions d ON d.item_id = i.item_id\n"
                    "ORDER BY p.last_seen DESC, p.item_id DESC";
                // The filter has a few dozen shapes, so their statements are kept
                // like the tag statement rather than prepared per page.
                auto cached = guard.cached(sql);
                auto& st = *cached;
                int n = bind_params(st, f.params);
                if (edge) {
                    st.bind(++n, edge->first);
                    st.bind(++n, edge->first);
                    st.bind(++n, edge->second);
                }
                st.bind(n + 1, query.limit);
                st.bind(n + 2, query.offset);
                while (st.executeStep()) {
                    LibraryRow row;
                    row.item_id = sql::integer(st, 0);
                    row.source_item_id = sql::text(st, 1);
                    row.source = sql::text(st, 2);
                    row.local_path = sql::opt_text(st, 3);
                    row.phash = sql::opt_text(st, 4);
                    row.vuzaviz_score = sql::opt_real(st, 5);
                    row.domain = sql::opt_text(st, 6);
                    row.keep = sql::opt_flag(st, 7);
                    row.manual = sql::opt_flag(st, 8);
                    row.is_thumbnail = sql::integer(st, 9) != 0;
                    row.meta_json = sql::opt_text(st, 10);
                    page.rows.push_back(std::move(row));
                }
            };
            if (!walk) {
                read_rows(false, std::nullopt);
            } else {
                // The walk reads about reach * listed / total items when the
                // matches are spread evenly; they may all be old (a text
                // that only early items hold, or new items that lack it),
                // and then the walk reads nearly the whole listing. So it
                // walks a few times that far, then four times as far each
                // time the page is not full, for as long as that reads
                // fewer items than there are matches; past that the
                // matches are found from the indexes, at a cost that grows
                // with their number.
                const double expected = reach * static_cast<double>(listed) / std::max<double>(1, page.total);
                double window = std::min(8 * expected + 256, 1e15);
                for (;;) {
                    std::optional<std::pair<std::int64_t, std::int64_t>> edge;
                    {
                        auto st = guard.cached(
                            "SELECT last_seen, item_id FROM items INDEXED BY idx_items_listed_seen\n"
                            "WHERE local_path IS NOT NULL ORDER BY last_seen DESC, item_id DESC LIMIT 1 OFFSET ?1");
                        st->bind(1, static_cast<std::int64_t>(window) - 1);
                        if (st->executeStep()) edge.emplace(sql::integer(*st, 0), sql::integer(*st, 1));
                    }
                    read_rows(true, edge);
                    if (!edge || static_cast<std::int64_t>(page.rows.size()) >= query.limit) break;
                    if (4 * window > static_cast<double>(page.total)) {
                        read_rows(false, std::nullopt);
                        break;
                    }
                    window *= 4;
                }
            }
        }
        {
            auto tags = guard.cached("SELECT tag, kind FROM tags WHERE item_id=?1 ORDER BY kind, tag");
            for (auto& row : page.rows) {
                tags->reset();
                tags->bind(1, row.item_id);
                while (tags->executeStep()) {
                    std::string tag = sql::text(*tags, 0);
                    if (sql::text(*tags, 1) == "material") row.materials.push_back(std::move(tag));
                    else if (std::find(row.tags.begin(), row.tags.end(), tag) == row.tags.end())
                        row.tags.push_back(std::move(tag));
                }
            }
        }
        return page;
    } catch (const SQLite::Exception& e) {
        return std::unexpected(sql::to_error(e));
    }
}

CatalogResult<std::vector<TagCount>> tag_counts(Catalog& catalog, const std::optional<std::string>& kind,
                                                std::int64_t limit) {
    auto guard = read_catalog(catalog);
    try {
        // Kept by the catalog's triggers; a tag whose last row went stays
        // with no items until the counts are made afresh.
        auto st = kind ? guard.cached("SELECT tag, items c FROM counted_tag_kinds WHERE kind = ?1 AND items > 0\n"
                                      "ORDER BY c DESC, tag LIMIT ?2")
                       : guard.cached("SELECT tag, items c FROM counted_tags WHERE items > 0 ORDER BY c DESC, tag LIMIT ?1");
        if (kind) {
            st->bind(1, *kind);
            st->bind(2, limit);
        } else {
            st->bind(1, limit);
        }
        std::vector<TagCount> out;
        while (st->executeStep()) out.push_back(TagCount{sql::text(*st, 0), sql::integer(*st, 1)});
        return out;
    } catch (const SQLite::Exception& e) {
        return std::unexpected(sql::to_error(e));
    }
}

}  // namespace gf::store
