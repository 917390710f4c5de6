/*
 * Serves one item's image: the id from the query finds the catalog row, the row's paths and
 * metadata go to fetch_and_keep, and the origin of the result decides the reply. Bytes of full
 * size may be cached by the browser, others may not. The request check comes first, so a refused
 * request reaches neither the catalog nor the source.
 */
#include "handlers/library/full_image.hpp"

#include "gf/client/multi.hpp"
#include "handlers/curator/probe.hpp"
#include "handlers/library/full_copy.hpp"
#include "handlers/library/image_reply.hpp"
#include "handlers/library/stored_json.hpp"
#include "http/extract.hpp"
#include "store/pool.hpp"

namespace gf::handlers {

namespace fs = std::filesystem;

std::expected<FullQuery, std::string> FullQuery::from_query(const http::QueryFields& q) {
    auto id = q.text("id");
    if (!id) return std::unexpected(id.error());
    return FullQuery{std::move(*id)};
}

namespace {

http::Response plain(unsigned status, const char* text) { return http::text_reply(status, text); }

client::SourceItem source_item(const store::ItemRow& row, const FullCopyPaths& paths, boost::json::value meta) {
    client::SourceItem item;
    item.id = row.source_item_id;
    // The extension is that of the cached file's name, or "jpg" when there is none.
    item.ext = paths.ext;
    // The record holds an object; any other stored value leaves the source
    // without hints, and its fetch fails into the fallback.
    if (meta.is_object()) item.meta = std::move(meta.as_object());
    return item;
}

}  // namespace

boost::asio::awaitable<http::Response> full_image(const AppState& state, http::Request& req) {
    if (auto refusal = refuse_foreign_probe(req)) co_return std::move(*refusal);
    auto query = http::read_query<FullQuery>(req);
    if (!query) co_return std::move(query.error());

    auto lookup_row = store::pool::item_by_source_id(state.catalog, query->id);
    auto found = co_await std::move(lookup_row);
    // A failed catalog lookup and an unknown id give the same 404.
    if (!found || !*found) co_return plain(404, "unknown item");
    const store::ItemRow row = std::move(**found);

    FullLookup lookup;
    lookup.paths = full_copy_paths(state.cache_dir, row);
    // A row not marked as a thumbnail can be answered from the cached copy without a fetch.
    lookup.cached_is_full = !row.is_thumbnail;
    // Without readable meta the source has nothing to find the image by.
    if (auto meta = row.meta_json ? parse_stored_json(*row.meta_json) : std::nullopt)
        lookup.item = source_item(row, lookup.paths, std::move(*meta));
    // Copied now because `lookup` is moved away below and the reply still needs the extension.
    const std::string ext = lookup.paths.ext;

    auto step = fetch_and_keep(state.sources, std::move(lookup));
    FullImage image = co_await std::move(step);
    switch (image.origin) {
    case FullOrigin::kept:
    case FullOrigin::cached_full:
    case FullOrigin::fetched:
        co_return image_response(ext, std::move(image.bytes), true);
    case FullOrigin::source_thumbnail:
    case FullOrigin::cached_fallback:
        // With no-store the browser asks again next time, so a later successful fetch can replace
        // this image.
        co_return image_response(ext, std::move(image.bytes), false);
    case FullOrigin::none:
        break;
    }
    // 502 means the source step was reached without yielding an image and no cached copy could be
    // read; 404 means the row had no readable metadata to fetch with.
    if (image.fetch_tried) co_return plain(502, "full-resolution fetch failed");
    co_return plain(404, "no image");
}

}  // namespace gf::handlers
