/*
 * Returns tag counts as a JSON object with one list, in the order the store gives them. The query
 * is parsed, its limit made effective, and both values are handed to a task on the library's read
 * threads; the JSON is built after the coroutine resumes.
 */
#include "handlers/library/tag_counts.hpp"

#include "handlers/library/catalog_task.hpp"
#include "http/extract.hpp"
#include "store/library.hpp"
#include "store/library_reads.hpp"

#include <algorithm>

namespace gf::handlers {

namespace json = boost::json;

// The limit is kept as sent, and library_tags applies the range before calling the store.
std::expected<TagCountQuery, std::string> TagCountQuery::from_query(const http::QueryFields& q) {
    auto kind = q.optional_text("kind");
    if (!kind) return std::unexpected(kind.error());
    auto limit = q.optional_number<std::int64_t>("limit");
    if (!limit) return std::unexpected(limit.error());
    return TagCountQuery{std::move(*kind), *limit};
}

// A limit of 0 gives 1, not the default, and 2000 gives 500.
std::int64_t effective_tag_limit(std::optional<std::int64_t> limit) {
    return limit ? std::clamp<std::int64_t>(*limit, 1, 500) : 80;
}

boost::asio::awaitable<http::Response> library_tags(const AppState& state, http::Request& req) {
    auto query = http::read_query<TagCountQuery>(req);
    if (!query) co_return std::move(query.error());
    std::int64_t limit = effective_tag_limit(query->limit);

    // The kind is moved into the task, so query->kind must not be read after this.
    auto task = store::run_library_read([catalog = state.catalog, kind = std::move(query->kind), limit] {
        return store::tag_counts(*catalog, kind, limit);
    });
    auto done = co_await std::move(task);
    auto counts = catalog_outcome(std::move(done), "tag task failed: ", "tag query failed: ");
    if (!counts) co_return std::move(counts.error());

    json::array tags;
    for (const auto& c : *counts) {
        json::object t;
        t["count"] = c.count;
        t["tag"] = c.tag;
        tags.emplace_back(std::move(t));
    }
    json::object body;
    body["tags"] = std::move(tags);
    co_return http::json_reply(200, body);
}

}  // namespace gf::handlers
