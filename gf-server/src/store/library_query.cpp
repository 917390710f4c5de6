#include "store/library_query.hpp"

#include "store/unicode_text.hpp"

#include <cmath>

namespace gf::store {
namespace {

std::optional<std::string_view> usable(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string_view t = trim_white_space(*v);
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

LibraryFilter build_library_filter(const std::optional<std::string>& q, const std::optional<std::string>& tag,
                                   const std::optional<std::string>& material, const std::optional<std::string>& domain,
                                   std::optional<double> min_score, bool kept_only) {
    LibraryFilter f;
    f.text =
        "FROM items i\n"
        "         LEFT JOIN scores s ON s.item_id = i.item_id\n"
        "         LEFT JOIN decisions d ON d.item_id = i.item_id\n"
        "         WHERE i.local_path IS NOT NULL";
    if (auto t = usable(q)) {
        f.text += " AND (i.source_item_id LIKE ? ESCAPE '\\' OR i.meta_json LIKE ? ESCAPE '\\')";
        std::string pattern = "%" + escape_like(*t) + "%";
        f.params.emplace_back(pattern);
        f.params.emplace_back(std::move(pattern));
    }
    if (auto t = usable(tag)) {
        f.text += " AND EXISTS (SELECT 1 FROM tags t WHERE t.item_id=i.item_id AND t.tag=?)";
        f.params.emplace_back(to_lower_unicode(*t));
    }
    if (auto t = usable(material)) {
        f.text += " AND EXISTS (SELECT 1 FROM tags t WHERE t.item_id=i.item_id AND t.kind='material' AND t.tag=?)";
        f.params.emplace_back(to_lower_unicode(*t));
    }
    if (auto t = usable(domain)) {
        f.text += " AND s.domain = ?";
        f.params.emplace_back(std::string(*t));
    }
    if (min_score && std::isfinite(*min_score)) {
        f.text += " AND COALESCE(s.vuzaviz_score, 0) >= ?";
        f.params.emplace_back(*min_score);
    }
    if (kept_only) f.text += " AND d.keep = 1";
    return f;
}

}  // namespace gf::store
