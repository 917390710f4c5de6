#include "store/library_query.hpp"

#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"
#include "store/unicode_text.hpp"

#include <algorithm>
#include <cmath>

namespace gf::store {
namespace {

std::optional<std::string_view> usable(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string_view t = base::trim_white_space(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

bool text_index_serves(std::string_view text) {
    if (!base::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return false;
    std::size_t characters = 0;
    for (unsigned char c : text) characters += (c & 0xC0) != 0x80 ? 1 : 0;
    return characters >= 3;
}

std::string text_index_query(std::string_view text) {
    // The text's characters, by where each starts.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(text.size());
    const std::size_t trigrams = starts.size() - 3;  // characters - 2
    // Trigrams side by side (eight at most) and the last, and not every one:
    // each list of items the index intersects costs in proportion to its
    // length, however rare the others (every third trigram took half as
    // long as all of them, LIKE dropping the few more items it lets by).
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k < trigrams && at.size() < 8; k += 3) at.push_back(k);
    if (at.back() != trigrams - 1) at.push_back(trigrams - 1);
    std::string out;
    for (std::size_t k : at) {
        std::string_view gram = text.substr(starts[k], starts[k + 3] - starts[k]);
        if (!out.empty()) out += " AND ";
        out.push_back('"');
        for (char c : gram) {
            if (c == '"') out.push_back('"');
            out.push_back(c);
        }
        out.push_back('"');
    }
    return out;
}

namespace {

enum class FilterFor { page, count };

// How a tag clause tests an item: by a lookup of that item's tags, or by the
// tag's range of the tag index, read once.
enum class TagTest { per_item, by_range };

LibraryFilter build_filter(FilterFor use, const std::optional<std::string>& q, const std::optional<std::string>& tag,
                           const std::optional<std::string>& material, const std::optional<std::string>& domain,
                           std::optional<double> min_score, bool kept_only, TagTest tag_test, TagTest material_test,
                           bool walk_listing = false, bool matches_known = false) {
    // "+" keeps the planner from an index on the column.
    const char* unindexed = walk_listing ? "+" : "";
    const auto text = usable(q);
    const auto tag_text = usable(tag);
    const auto material_text = usable(material);
    const auto domain_text = usable(domain);
    const bool by_score = min_score && std::isfinite(*min_score);
    LibraryFilter f;
    if (use == FilterFor::page) {
        f.text =
            "FROM items i\n"
            "         LEFT JOIN scores s ON s.item_id = i.item_id\n"
            "         LEFT JOIN decisions d ON d.item_id = i.item_id\n"
            "         WHERE i.local_path IS NOT NULL";
    } else {
        // SQLite keeps an unused LEFT JOIN in COUNT(*), one lookup per item
        // for nothing; the count (and the pick of a page's items) joins only
        // what an active filter reads.
        f.text = "FROM items i";
        if (domain_text || by_score) f.text += " LEFT JOIN scores s ON s.item_id = i.item_id";
        if (kept_only) f.text += " LEFT JOIN decisions d ON d.item_id = i.item_id";
        f.text += " WHERE i.local_path IS NOT NULL";
    }
    if (text) {
        // The text index finds the items holding the text's trigrams
        // (folding case beyond ASCII, so never fewer than LIKE finds); LIKE
        // then keeps exactly the items it would have found by reading every
        // item.
        // Walking the listing, many items match and LIKE finds a page's
        // within a few of them: the index's list of every match would cost
        // more than the page.
        if (use == FilterFor::count && !walk_listing && text_index_serves(*text)) {
            f.text += std::string(" AND ") + unindexed + "i.item_id IN (SELECT rowid FROM items_text WHERE items_text MATCH ?)";
            f.params.emplace_back(text_index_query(*text));
        }
        if (matches_known) {
            f.text += " AND gf_listed_match(i.item_id)";
        } else {
            f.text += " AND (i.source_item_id LIKE ? ESCAPE '\\' OR i.meta_json LIKE ? ESCAPE '\\')";
            std::string pattern = "%" + escape_like(*text) + "%";
            f.params.emplace_back(pattern);
            f.params.emplace_back(std::move(pattern));
        }
    }
    // As IN lists the tag tests read the same rows, and the planner can start
    // from the tag's range of the tag index instead of testing every listed
    // item. item_id is never NULL, so IN and EXISTS agree.
    if (tag_text) {
        f.text += tag_test == TagTest::per_item
                      ? " AND EXISTS (SELECT 1 FROM tags t WHERE t.item_id=i.item_id AND t.tag=?)"
                      : " AND i.item_id IN (SELECT t.item_id FROM tags t WHERE t.tag=?)";
        f.params.emplace_back(to_lower_unicode(*tag_text));
    }
    if (material_text) {
        f.text += material_test == TagTest::per_item
                      ? " AND EXISTS (SELECT 1 FROM tags t WHERE t.item_id=i.item_id AND t.kind='material' AND t.tag=?)"
                      : " AND i.item_id IN (SELECT t.item_id FROM tags t WHERE t.kind='material' AND t.tag=?)";
        f.params.emplace_back(to_lower_unicode(*material_text));
    }
    if (domain_text) {
        f.text += std::string(" AND ") + unindexed + "s.domain = ?";
        f.params.emplace_back(std::string(*domain_text));
    }
    if (by_score) {
        f.text += " AND COALESCE(s.vuzaviz_score, 0) >= ?";
        f.params.emplace_back(*min_score);
    }
    if (kept_only) f.text += " AND d.keep = 1";
    return f;
}

}  // namespace

std::optional<std::string> stored_tag(const std::optional<std::string>& text) {
    const auto t = usable(text);
    if (!t) return std::nullopt;
    return to_lower_unicode(*t);
}

std::optional<CountedListing> counted_listing(const LibraryQuery& query) {
    const auto tag = usable(query.tag);
    const auto material = usable(query.material);
    if (usable(query.q) || usable(query.domain) || (query.min_score && std::isfinite(*query.min_score)) ||
        query.kept.value_or(false) || (tag && material))
        return std::nullopt;
    if (tag) return CountedListing{CountedListing::one_tag, to_lower_unicode(*tag)};
    if (material) return CountedListing{CountedListing::one_material, to_lower_unicode(*material)};
    return CountedListing{};
}

std::optional<FacetListing> facet_listing(const LibraryQuery& query) {
    if (usable(query.q) || usable(query.tag) || usable(query.material)) return std::nullopt;
    FacetListing f;
    if (const auto d = usable(query.domain)) f.domain = std::string(*d);
    if (query.min_score && std::isfinite(*query.min_score)) f.min_score = query.min_score;
    f.kept_only = query.kept.value_or(false);
    return f;
}

LibraryFilter build_library_filter(const std::optional<std::string>& q, const std::optional<std::string>& tag,
                                   const std::optional<std::string>& material, const std::optional<std::string>& domain,
                                   std::optional<double> min_score, bool kept_only) {
    return build_filter(FilterFor::page, q, tag, material, domain, min_score, kept_only, TagTest::per_item,
                        TagTest::per_item);
}

LibraryFilter build_library_count_filter(const std::optional<std::string>& q, const std::optional<std::string>& tag,
                                         const std::optional<std::string>& material,
                                         const std::optional<std::string>& domain, std::optional<double> min_score,
                                         bool kept_only, bool tag_per_item, bool material_per_item) {
    // Over the listed items' narrow rows, which hold what the domain, score
    // and kept filters read: each match costs one row looked up there, and
    // the item itself only for the text's LIKE.
    const auto text = usable(q);
    // A text the index cannot serve reads every item anyway, best in the
    // items table's own order.
    if (text && !text_index_serves(*text))
        return build_filter(FilterFor::count, q, tag, material, domain, min_score, kept_only, TagTest::by_range,
                            TagTest::by_range);
    const auto tag_text = usable(tag);
    const auto material_text = usable(material);
    const auto domain_text = usable(domain);
    LibraryFilter f;
    f.text = "FROM listed_facets f WHERE 1";
    f.id = "f.item_id";
    if (text) {
        f.text += " AND f.item_id IN (SELECT rowid FROM items_text WHERE items_text MATCH ?)";
        f.params.emplace_back(text_index_query(*text));
        f.text += " AND EXISTS (SELECT 1 FROM items i WHERE i.item_id = f.item_id"
                  " AND (i.source_item_id LIKE ? ESCAPE '\\' OR i.meta_json LIKE ? ESCAPE '\\'))";
        std::string pattern = "%" + escape_like(*text) + "%";
        f.params.emplace_back(pattern);
        f.params.emplace_back(std::move(pattern));
    }
    if (tag_text) {
        f.text += tag_per_item ? " AND EXISTS (SELECT 1 FROM tags t WHERE t.item_id=f.item_id AND t.tag=?)"
                               : " AND f.item_id IN (SELECT t.item_id FROM tags t WHERE t.tag=?)";
        f.params.emplace_back(to_lower_unicode(*tag_text));
    }
    if (material_text) {
        f.text += material_per_item
                      ? " AND EXISTS (SELECT 1 FROM tags t WHERE t.item_id=f.item_id AND t.kind='material' AND t.tag=?)"
                      : " AND f.item_id IN (SELECT t.item_id FROM tags t WHERE t.kind='material' AND t.tag=?)";
        f.params.emplace_back(to_lower_unicode(*material_text));
    }
    if (domain_text) {
        f.text += " AND f.domain = ?";
        f.params.emplace_back(std::string(*domain_text));
    }
    if (min_score && std::isfinite(*min_score)) {
        f.text += " AND COALESCE(f.score, 0) >= ?";
        f.params.emplace_back(*min_score);
    }
    if (kept_only) f.text += " AND f.kept = 1";
    return f;
}

LibraryFilter build_library_pick_filter(const LibraryQuery& query, bool tag_by_range, bool material_by_range,
                                        bool walk_listing, bool matches_known) {
    // The walk then tests each item of the listing index by its bit alone.
    if (walk_listing && matches_known)
        return LibraryFilter{"FROM items i INDEXED BY idx_items_listed_seen\n"
                             "         WHERE i.local_path IS NOT NULL AND gf_listed_match(i.item_id)",
                             {}};
    return build_filter(FilterFor::count, query.q, query.tag, query.material, query.domain, query.min_score,
                        query.kept.value_or(false), tag_by_range ? TagTest::by_range : TagTest::per_item,
                        material_by_range ? TagTest::by_range : TagTest::per_item, walk_listing, matches_known);
}

LibraryFilter build_library_member_filter(const LibraryQuery& query) {
    return build_filter(FilterFor::count, query.q, query.tag, query.material, query.domain, query.min_score,
                        query.kept.value_or(false), TagTest::per_item, TagTest::per_item, true);
}

}  // namespace gf::store
