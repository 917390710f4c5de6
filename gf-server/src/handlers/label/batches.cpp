/*
 * Lists recent label batches: the limit from the query is parsed, bounded and handed to a blocking
 * read of the label store, whose batches become a JSON array.
 */
#include "handlers/label/batches.hpp"

#include "gf/async/blocking.hpp"
#include "http/extract.hpp"
#include "labels/label_actions.hpp"
#include "labels/label_store.hpp"

#include <algorithm>

namespace gf::handlers {

// An absent limit is kept as none, not replaced here; effective_limit supplies the default.
std::expected<BatchesQuery, std::string> BatchesQuery::from_query(const http::QueryFields& q) {
    auto limit = q.optional_number<std::uint64_t>("limit");
    if (!limit) return std::unexpected(limit.error());
    return BatchesQuery{*limit};
}

// A limit of 0 gives 1 and 1000 gives 200, so the cast to size_t cannot lose anything.
std::size_t BatchesQuery::effective_limit() const {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit.value_or(25), 1, 200));
}

boost::asio::awaitable<http::Response> label_batches(const AppState& state, http::Request& req) {
    auto query = http::read_query<BatchesQuery>(req);
    if (!query) co_return std::move(query.error());
    auto task = async::run_blocking([store = state.labels, limit = query->effective_limit()] {
        return labels::recent_batches(*store, limit);
    });
    // Two layers: the outer result tells whether the task ran, the inner one whether the read
    // worked.
    auto recent = co_await std::move(task);
    boost::json::array list;
    // The list is informative only: a failed read answers an empty one.
    if (recent && *recent)
        for (const auto& b : **recent) list.emplace_back(labels::serialize_label_batch(b));
    boost::json::object body;
    body["batches"] = std::move(list);
    co_return http::json_reply(200, body);
}

}  // namespace gf::handlers
