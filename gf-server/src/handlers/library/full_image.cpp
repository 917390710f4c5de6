#include "handlers/library/full_image.hpp"

#include "curator/pipeline/cache_file.hpp"
#include "gf/async/blocking.hpp"
#include "gf/client/multi.hpp"
#include "handlers/curator/probe.hpp"
#include "handlers/library/full_copy.hpp"
#include "handlers/library/image_reply.hpp"
#include "handlers/library/stored_json.hpp"
#include "http/extract.hpp"
#include "store/pool.hpp"

#include <fstream>
#include <iterator>

namespace gf::handlers {

namespace fs = std::filesystem;

std::expected<FullQuery, std::string> FullQuery::from_query(const http::QueryFields& q) {
    auto id = q.text("id");
    if (!id) return std::unexpected(id.error());
    return FullQuery{std::move(*id)};
}

boost::asio::awaitable<std::optional<std::string>> read_full_file(std::optional<fs::path> path) {
    if (!path) co_return std::nullopt;
    auto task = async::run_blocking([p = std::move(*path)]() -> std::optional<std::string> {
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) return std::nullopt;
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::nullopt;
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        return bytes;
    });
    auto done = co_await std::move(task);
    if (!done) co_return std::nullopt;
    co_return std::move(*done);
}

namespace {

http::Response plain(unsigned status, const char* text) { return http::text_reply(status, text); }

// The cached copy as a fallback the browser must not keep, or the refusal.
boost::asio::awaitable<http::Response> cached_fallback(const FullCopyPaths& paths, unsigned status,
                                                       const char* text) {
    auto read = read_full_file(paths.cache_copy);
    auto bytes = co_await std::move(read);
    if (bytes) co_return image_response(paths.ext, std::move(*bytes), false);
    co_return plain(status, text);
}

// Only complete files ever get the final name, so a failed store costs no
// more than a fetch on the next request.
boost::asio::awaitable<void> store_full_copy(const FullCopyPaths& paths, std::string bytes) {
    auto task = async::run_blocking(
        [target = paths.full_copy, bytes = std::move(bytes)] { return curator::write_file_atomic(target, bytes); });
    auto done = co_await std::move(task);
    (void)done;
}

client::SourceItem source_item(const store::ItemRow& row, const FullCopyPaths& paths, boost::json::value meta) {
    client::SourceItem item;
    item.id = row.source_item_id;
    item.ext = paths.ext;
    // The record holds an object; any other stored value leaves the source
    // without hints, and its fetch fails into the fallback.
    if (meta.is_object()) item.meta = std::move(meta.as_object());
    return item;
}

}  // namespace

boost::asio::awaitable<http::Response> full_image(AppState state, http::Request& req) {
    if (auto refusal = refuse_foreign_probe(req)) co_return std::move(*refusal);
    auto query = http::read_query<FullQuery>(req);
    if (!query) co_return std::move(query.error());

    auto lookup = store::pool::item_by_source_id(state.catalog, query->id);
    auto found = co_await std::move(lookup);
    if (!found || !*found) co_return plain(404, "unknown item");
    const store::ItemRow row = std::move(**found);
    const FullCopyPaths paths = full_copy_paths(state.cache_dir, row);

    auto read_full = read_full_file(paths.full_copy);
    auto stored = co_await std::move(read_full);
    if (stored) co_return image_response(paths.ext, std::move(*stored), true);

    if (!row.is_thumbnail) {
        auto read_cached = read_full_file(paths.cache_copy);
        auto cached = co_await std::move(read_cached);
        if (cached) co_return image_response(paths.ext, std::move(*cached), true);
    }

    std::optional<boost::json::value> meta = row.meta_json ? parse_stored_json(*row.meta_json) : std::nullopt;
    if (!meta) {
        auto fallback = cached_fallback(paths, 404, "no image");
        http::Response reply = co_await std::move(fallback);
        co_return reply;
    }

    const client::SourceItem item = source_item(row, paths, std::move(*meta));
    std::optional<client::FetchedImage> fetched;
    if (state.sources) {
        auto fetch = state.sources->fetch_image(item, true);
        auto result = co_await std::move(fetch);
        if (result && !result->bytes.empty()) fetched = std::move(*result);
    }
    if (!fetched) {
        auto fallback = cached_fallback(paths, 502, "full-resolution fetch failed");
        http::Response reply = co_await std::move(fallback);
        co_return reply;
    }
    if (fetched->is_thumbnail) co_return image_response(paths.ext, std::move(fetched->bytes), false);

    auto store = store_full_copy(paths, fetched->bytes);
    co_await std::move(store);
    co_return image_response(paths.ext, std::move(fetched->bytes), true);
}

}  // namespace gf::handlers
