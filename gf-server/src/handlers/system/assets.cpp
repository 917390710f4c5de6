#include "handlers/system/assets.hpp"

#include "http/extract.hpp"
#include "pages/render.hpp"

#include <algorithm>
#include <optional>

namespace gf::handlers {

namespace {

std::optional<std::string_view> asset_bytes(std::string_view name) {
    if (std::find(asset_names.begin(), asset_names.end(), name) == asset_names.end()) return std::nullopt;
    return pages::embedded_file("assets/" + std::string(name));
}

}  // namespace

std::string_view asset_content_type(std::string_view name) {
    auto dot = name.rfind('.');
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
    auto bytes = asset_bytes(*name);
    if (!bytes) co_return http::empty_reply(404);
    std::string etag = asset_etag(*bytes);
    if (if_none_match_hits(req.header("If-None-Match"), etag)) co_return http::empty_reply(304);
    http::Response r;
    r.headers.add("Content-Type", std::string(asset_content_type(*name)));
    r.headers.add("Cache-Control", "no-cache");
    r.headers.add("ETag", std::move(etag));
    r.body = std::string(*bytes);
    co_return r;
}

}  // namespace gf::handlers
