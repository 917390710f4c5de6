/*
 * Answers a listing request with one page of catalog rows as JSON text. The query becomes a store
 * filter first, and one that can't be read ends the request before the catalog is touched. A
 * single task on the library's read threads then fetches the page and writes the whole body, so
 * the coroutine only maps failures and wraps the finished string. The small writers all append to
 * that one string, so their call order is the output order.
 */
#include "handlers/library/listing.hpp"

#include "core/json_text.hpp"
#include "gf/async/blocking.hpp"
#include "handlers/library/catalog_task.hpp"
#include "handlers/library/links.hpp"
#include "handlers/library/stored_json.hpp"
#include "http/extract.hpp"
#include "store/library_reads.hpp"

#include <algorithm>

namespace gf::handlers {

namespace json = boost::json;

// Sizes out of range are pulled in, not refused: 0 and -5 give 1, 9000 gives 500. Only an absent
// limit gives the default.
std::int64_t effective_page_size(std::optional<std::int64_t> limit) {
    return limit ? std::clamp<std::int64_t>(*limit, 1, 500) : 120;
}

std::int64_t effective_offset(std::optional<std::int64_t> offset) { return offset && *offset > 0 ? *offset : 0; }

std::expected<LibraryItemsQuery, std::string> LibraryItemsQuery::from_query(const http::QueryFields& q) {
    LibraryItemsQuery out;
    auto& f = out.filter;
    for (auto [key, slot] : {std::pair{"q", &f.q}, std::pair{"tag", &f.tag}, std::pair{"material", &f.material},
                             std::pair{"domain", &f.domain}}) {
        // There are two layers here: the outer one fails on a value that can't be read, the inner
        // one is empty when the parameter is absent. Absence is therefore no error, and the first
        // real error ends the reading.
        auto v = q.optional_text(key);
        if (!v) return std::unexpected(v.error());
        *slot = std::move(*v);
    }
    auto min_score = q.optional_number<double>("min_score");
    if (!min_score) return std::unexpected(min_score.error());
    f.min_score = *min_score;
    auto kept = q.optional_bool("kept");
    if (!kept) return std::unexpected(kept.error());
    f.kept = *kept;
    auto limit = q.optional_number<std::int64_t>("limit");
    if (!limit) return std::unexpected(limit.error());
    auto offset = q.optional_number<std::int64_t>("offset");
    if (!offset) return std::unexpected(offset.error());
    // From here on the filter holds the values really used. The reply echoes them, so a request
    // with limit=9000 sees 500.
    f.limit = effective_page_size(*limit);
    f.offset = effective_offset(*offset);
    return out;
}

namespace {

// The comma goes before the key, so exactly the first key of an object must pass first = true;
// otherwise the text is not valid JSON.
void append_key(std::string& out, std::string_view key, bool first = false) {
    if (!first) out.push_back(',');
    core::append_json_string(out, key);
    out.push_back(':');
}

void append_text(std::string& out, const std::optional<std::string>& v) {
    if (v) core::append_json_string(out, *v);
    else out += "null";
}

void append_flag(std::string& out, std::optional<bool> v) {
    if (v) out += *v ? "true" : "false";
    else out += "null";
}

void append_texts(std::string& out, const std::vector<std::string>& texts) {
    out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out.push_back(',');
        core::append_json_string(out, texts[i]);
    }
    out.push_back(']');
}

}  // namespace

// Each key is written for every row, with null where an optional value is absent, so clients see
// one fixed shape. A new field belongs at its sorted place: id, is_thumbnail and item_id are
// ordered by their second bytes, d, s and t.
void append_library_item(std::string& out, const store::LibraryRow& row, const json::storage_ptr& sp) {
    // The keys in ascending byte order, as the JSON writer orders them.
    out.push_back('{');
    append_key(out, "domain", true);
    append_text(out, row.domain);
    append_key(out, "full_url");
    core::append_json_string(out, full_url(row.source_item_id));
    append_key(out, "id");
    core::append_json_string(out, row.source_item_id);
    append_key(out, "is_thumbnail");
    out += row.is_thumbnail ? "true" : "false";
    append_key(out, "item_id");
    out += std::to_string(row.item_id);
    append_key(out, "keep");
    append_flag(out, row.keep);
    append_key(out, "manual");
    append_flag(out, row.manual);
    append_key(out, "materials");
    append_texts(out, row.materials);
    append_key(out, "meta");
    // Absent metadata and metadata that can't be parsed both come out as null, so one unreadable
    // row does not fail the page. The parsed value dies with this call, before the arena
    // library_items passes in.
    std::optional<json::value> meta = row.meta_json ? parse_stored_json(*row.meta_json, sp) : std::nullopt;
    if (meta) core::append_json(out, *meta);
    else out += "null";
    append_key(out, "phash");
    append_text(out, row.phash);
    append_key(out, "score");
    if (row.vuzaviz_score) core::append_json(out, core::json_f64(*row.vuzaviz_score));
    else out += "null";
    append_key(out, "source");
    core::append_json_string(out, row.source);
    append_key(out, "tags");
    append_texts(out, row.tags);
    append_key(out, "url");
    append_text(out, cache_url(row.local_path));
    out.push_back('}');
}

boost::asio::awaitable<http::Response> library_items(const AppState& state, http::Request& req) {
    auto query = http::read_query<LibraryItemsQuery>(req);
    if (!query) co_return std::move(query.error());
    store::LibraryQuery filter = std::move(query->filter);

    // The reply is built and written on the library's threads too: parsing
    // every row's stored metadata and writing the text would otherwise hold
    // the connection threads.
    auto task = store::run_library_read([catalog = state.catalog, filter]() -> store::CatalogResult<std::string> {
        auto page = store::library_page(*catalog, filter);
        if (!page) return std::unexpected(page.error());
        // Written straight onto the text, the keys in the writer's order: as
        // values first, a page was some thousands of small allocations and
        // frees. Stored metadata is parsed into one arena for the reply.
        json::monotonic_resource arena(16 * 1024);
        json::storage_ptr sp(&arena);
        std::string out;
        // An estimate that saves regrowing: the default 120 rows reserve 120 * 640 + 96 = 76896
        // bytes. Longer rows still fit, as the string grows.
        out.reserve(page->rows.size() * 640 + 96);
        out += "{\"items\":[";
        for (std::size_t i = 0; i < page->rows.size(); ++i) {
            if (i) out.push_back(',');
            append_library_item(out, page->rows[i], sp);
        }
        out += "],\"limit\":" + std::to_string(filter.limit) + ",\"offset\":" + std::to_string(filter.offset) +
               ",\"total\":" + std::to_string(page->total);
        // Only when it is: a total counted before the latest commit.
        if (page->total_stale) out += ",\"total_stale\":true";
        out += "}";
        return out;
    });
    auto done = co_await std::move(task);
    auto text = catalog_outcome(std::move(done), "catalog task failed: ", "catalog query failed: ");
    if (!text) co_return std::move(text.error());
    co_return http::json_text_reply(200, std::move(*text));
}

}  // namespace gf::handlers
