/*
 * Serves the embedded assets from a table built once, on first use, and never changed after that.
 * Building it fixes each asset's served bytes, its tag and its compressed forms, so a request only
 * looks up the name, checks the client's tag, picks a cache policy and copies out one of the
 * forms. The name and byte lookups read the same table.
 */
#include "handlers/system/assets.hpp"

#include "http/compression.hpp"
#include "http/extract.hpp"
#include "pages/asset_version.hpp"
#include "pages/embedded.hpp"
#include "pages/render.hpp"

#include <map>
#include <optional>

namespace gf::handlers {

namespace {

constexpr std::string_view asset_prefix = "assets/";

// The tag is computed from the plain bytes. An empty compressed form means that coding is not
// offered for this asset.
struct Served {
    std::string bytes;
    std::string etag;
    // Empty: not worth it (an icon, a tiny file).
    std::string gzip;
    std::string brotli;
};

// The build's packed forms of the asset as served; should they be of other
// bytes (a build whose packing step saw other files), packed here once.
void pack(Served& s, const pages::EmbeddedFile& f, std::string_view content_type) {
    if (!http::compressible_type(content_type)) return;
    // The build's packed forms are used only when their version equals that of the embedded
    // assets; otherwise both are made here from the bytes really served.
    const bool built = pages::packed_assets_version() == pages::asset_version();
    s.gzip = built ? std::string(f.gzip) : http::gzip(s.bytes, 9);
    s.brotli = built ? std::string(f.brotli) : http::brotli(s.bytes, http::page_brotli_quality);
    // A packed form that is not smaller is dropped: 300 bytes that pack to 310 go out plain.
    if (s.gzip.size() >= s.bytes.size()) s.gzip.clear();
    if (s.brotli.size() >= s.bytes.size()) s.brotli.clear();
}

// Initialization of the local static is thread-safe, so concurrent first requests build the table
// once. The views given out by asset_names and served_asset point into it and stay valid because
// it never changes.
const std::map<std::string, Served, std::less<>>& served() {
    static const auto all = [] {
        std::map<std::string, Served, std::less<>> out;
        for (const auto& f : pages::embedded_files()) {
            if (!f.name.starts_with(asset_prefix)) continue;
            std::string name(f.name.substr(asset_prefix.size()));
            Served s;
            s.bytes = pages::served_asset_bytes(f.name, f.bytes, pages::asset_version());
            s.etag = asset_etag(s.bytes);
            pack(s, f, asset_content_type(name));
            out.emplace(std::move(name), std::move(s));
        }
        return out;
    }();
    return all;
}

}  // namespace

std::vector<std::string_view> asset_names() {
    std::vector<std::string_view> out;
    for (const auto& [name, s] : served()) out.emplace_back(name);
    return out;
}

std::optional<std::string_view> served_asset(std::string_view name) {
    auto it = served().find(name);
    if (it == served().end()) return std::nullopt;
    return it->second.bytes;
}

std::string_view asset_content_type(std::string_view name) {
    auto dot = name.rfind('.');
    // With no dot the whole name counts as the extension; app.min.js gives js, as the last dot
    // decides.
    std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
    if (ext == "js") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "ico") return "image/x-icon";
    if (ext == "webmanifest") return "application/manifest+json";
    return "application/octet-stream";
}

boost::asio::awaitable<http::Response> serve_asset(http::Request& req) {
    auto name = http::path_param(req, "name");
    if (!name) co_return std::move(name.error());
    auto it = served().find(*name);
    if (it == served().end()) co_return http::empty_reply(404);
    const Served& asset = it->second;
    if (if_none_match_hits(req.header("If-None-Match"), asset.etag)) co_return http::empty_reply(304);
    // Only a query that is exactly v= and the current version may be cached for a year. An older
    // version or an extra parameter still gets the current bytes, but with no-cache.
    const bool versioned = req.query && *req.query == "v=" + std::string(pages::asset_version());
    http::Response r;
    r.headers.add("Content-Type", std::string(asset_content_type(*name)));
    r.headers.add("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "no-cache");
    r.headers.add("ETag", asset.etag);
    switch (http::preferred_coding(req, !asset.brotli.empty(), !asset.gzip.empty())) {
        case http::Coding::br:
            r.headers.add("Content-Encoding", "br");
            r.body = asset.brotli;
            break;
        case http::Coding::gzip:
            r.headers.add("Content-Encoding", "gzip");
            r.body = asset.gzip;
            break;
        case http::Coding::identity:
            r.body = asset.bytes;
            break;
    }
    co_return r;
}

}  // namespace gf::handlers
