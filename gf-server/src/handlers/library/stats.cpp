/*
 * Counts the catalog on the library's read threads and returns the serialized counts as JSON. The
 * task captures its own copy of the catalog handle, and either kind of failure becomes the error
 * reply.
 */
#include "handlers/library/stats.hpp"

#include "handlers/library/catalog_task.hpp"
#include "store/catalog_stats.hpp"
#include "store/library_reads.hpp"

namespace gf::handlers {

boost::asio::awaitable<http::Response> library_stats(const AppState& state, http::Request&) {
    auto task = store::run_library_read([catalog = state.catalog] { return store::catalog_stats(*catalog); });
    auto done = co_await std::move(task);
    auto stats = catalog_outcome(std::move(done), "stats task failed: ", "stats failed: ");
    if (!stats) co_return std::move(stats.error());
    co_return http::json_reply(200, store::serialize_catalog_stats(*stats));
}

}  // namespace gf::handlers
