#include "handlers/system/assets.hpp"

#include "http/extract.hpp"
#include "pages/render.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace gf::handlers {

namespace {

std::optional<std::string_view> asset_bytes(std::string_view name) {
    if (std::find(asset_names.begin(), asset_names.end(), name) == asset_names.end()) return std::nullopt;
    return pages::embedded_file("assets/" + std::string(name));
}

// Only an exact byte match counts: no list parsing, no weak tags, no "*".
bool tag_matches(const std::string* if_none_match, const std::string& etag) {
    if (!if_none_match) return false;
    const bool visible = std::all_of(if_none_match->begin(), if_none_match->end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 32 && u <= 126);
    });
    return visible && *if_none_match == etag;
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

std::string asset_etag(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string tag(18, '"');
    for (int i = 0; i < 16; ++i) tag[16 - i] = hex[(h >> (4 * i)) & 0xf];
    return tag;
}

boost::asio::awaitable<http::Response> serve_asset(http::Request& req) {
    auto name = http::path_param(req, "name");
    if (!name) co_return std::move(name.error());
    auto bytes = asset_bytes(*name);
    if (!bytes) co_return http::empty_reply(404);
    std::string etag = asset_etag(*bytes);
    if (tag_matches(req.header("If-None-Match"), etag)) co_return http::empty_reply(304);
    http::Response r;
    r.headers.add("Content-Type", std::string(asset_content_type(*name)));
    r.headers.add("Cache-Control", "no-cache");
    r.headers.add("ETag", std::move(etag));
    r.body = std::string(*bytes);
    co_return r;
}

}  // namespace gf::handlers
