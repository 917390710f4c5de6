#include "handlers/system/assets.hpp"

#include "http/compression.hpp"
#include "http/extract.hpp"
#include "pages/embedded.hpp"
#include "pages/render.hpp"

#include <map>
#include <optional>

namespace gf::handlers {

namespace {

constexpr std::string_view asset_prefix = "assets/";

// `from './x.js'` and `import './x.js'` with either quote become
// `... './x.js?v=<version>'`.
std::string versioned_imports(std::string_view js) {
    const std::string tag = "?v=" + std::string(pages::asset_version());
    std::string out;
    out.reserve(js.size() + 256);
    std::size_t at = 0;
    for (;;) {
        std::size_t found = std::string_view::npos, best = 0;
        for (std::string_view opener : {"from '", "from \"", "import '", "import \""}) {
            auto p = js.find(opener, at);
            if (p < found) {
                found = p;
                best = p + opener.size();
            }
        }
        if (found == std::string_view::npos) break;
        const char quote = js[best - 1];
        auto end = js.find(quote, best);
        if (end == std::string_view::npos) break;
        std::string_view spec = js.substr(best, end - best);
        out.append(js.substr(at, end - at));
        if (spec.starts_with("./") && spec.ends_with(".js") && spec.find_first_of("?#/", 2) == std::string_view::npos)
            out += tag;
        at = end;
    }
    out.append(js.substr(at));
    return out;
}

struct Served {
    std::string bytes;
    std::string etag;
    std::string gzip;  // empty: not worth it (an icon, a tiny file)
};

// The build's gzip of the asset, unless its bytes changed on their way in
// (a script's imports get the version tag): those are packed once here.
std::string packed(const pages::EmbeddedFile& f, const std::string& bytes) {
    std::string gz = bytes == f.bytes ? std::string(f.gzip) : http::gzip(bytes, 9);
    if (!http::compressible_type(asset_content_type(f.name)) || gz.size() >= bytes.size()) return {};
    return gz;
}

const std::map<std::string, Served, std::less<>>& served() {
    static const auto all = [] {
        std::map<std::string, Served, std::less<>> out;
        for (const auto& f : pages::embedded_files()) {
            if (!f.name.starts_with(asset_prefix)) continue;
            std::string name(f.name.substr(asset_prefix.size()));
            std::string bytes = name.ends_with(".js") ? versioned_imports(f.bytes) : std::string(f.bytes);
            std::string etag = asset_etag(bytes);
            std::string gz = packed(f, bytes);
            out.emplace(std::move(name), Served{std::move(bytes), std::move(etag), std::move(gz)});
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
    const bool versioned = req.query && *req.query == "v=" + std::string(pages::asset_version());
    http::Response r;
    r.headers.add("Content-Type", std::string(asset_content_type(*name)));
    r.headers.add("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "no-cache");
    r.headers.add("ETag", asset.etag);
    if (!asset.gzip.empty() && http::accepts_gzip(req)) {
        r.headers.add("Content-Encoding", "gzip");
        r.body = asset.gzip;
    } else {
        r.body = asset.bytes;
    }
    co_return r;
}

}  // namespace gf::handlers
