/*
 * Puts several named sources behind a single object and hands each call to one of them. A search
 * is routed by the name in the query, an image by the prefix of its item id, and a probe by the
 * URL's host. Search refuses an unknown name, while images and probes fall back to the default
 * source. Capabilities, warnings and the page delay are combined over the sources instead.
 */
#include "gf/client/multi.hpp"

#include "gf/client/image_body.hpp"
#include "gf/client/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace gf::client {

std::expected<std::shared_ptr<MultiSource>, std::string> MultiSource::create(SourceMap sources,
                                                                             std::string default_source) {
    // pick() relies on this check: its fallback lookup of the default throws if the name is not in
    // the map.
    if (!sources.contains(default_source))
        return std::unexpected(fmt::format("MultiSource default `{}` not in sources map", default_source));
    return std::shared_ptr<MultiSource>(new MultiSource(std::move(sources), std::move(default_source)));
}

// Starts from true and narrows, so a single source without a feature turns it off for the whole
// set.
SourceCapabilities MultiSource::capabilities() const {
    SourceCapabilities c{true, true};
    for (auto& [n, s] : sources_) {
        auto sc = s->capabilities();
        c.supports_text = c.supports_text && sc.supports_text;
        c.supports_single_tag = c.supports_single_tag && sc.supports_single_tag;
    }
    return c;
}

// No name means the default source, but an unknown name gets the combined set, not the default's.
SourceCapabilities MultiSource::capabilities_for(std::optional<std::string_view> source) const {
    std::string n(source.value_or(default_));
    if (auto it = sources_.find(n); it != sources_.end()) return it->second->capabilities();
    return capabilities();
}

// Each warning is prefixed with its source's name, since the merged list would otherwise not tell
// whose it is.
std::vector<std::string> MultiSource::warnings() const {
    std::vector<std::string> out;
    for (const auto& [name, source] : sources_)
        if (source)
            for (auto& w : source->warnings()) out.push_back(name + ": " + w);
    return out;
}

std::vector<std::string> MultiSource::source_names() const {
    std::vector<std::string> out;
    for (auto& [n, s] : sources_) out.push_back(n);  // std::map keeps byte order
    return out;
}

// The slowest source sets the pace: delays of 500 and 2000 give 2000.
std::uint64_t MultiSource::min_page_delay_ms() const {
    std::uint64_t m = 0;
    for (auto& [n, s] : sources_) m = std::max(m, s->min_page_delay_ms());
    return m;
}

Source& MultiSource::pick(const std::string& name) const {
    if (auto it = sources_.find(name); it != sources_.end()) return *it->second;
    return *sources_.at(default_);
}

asio::awaitable<Result<SearchPage>> MultiSource::search(SearchQuery query, std::uint64_t page) {
    std::string n = query.source.value_or(default_);
    auto it = sources_.find(n);
    if (it == sources_.end())
        co_return std::unexpected(
            ClientError::transport(fmt::format("unknown source `{}` (available: {})", n, fmt::join(source_names(), ", "))));
    auto src = it->second;
    auto r = co_await src->search(std::move(query), page);
    co_return r;
}

asio::awaitable<Result<FetchedImage>> MultiSource::fetch_image(const SourceItem& item, bool full_res) {
    // "pixiv:123:0" gives "pixiv". An id without a colon is taken whole, and a name that is not in
    // the map goes to the default source.
    std::string head = item.id.substr(0, item.id.find(':'));
    auto& src = pick(head);
    auto r = co_await src.fetch_image(item, full_res);
    // Every source's bytes pass the same check before anyone may cache them.
    if (r) {
        // A body that fails the check turns a successful fetch into a transport error; a fetch
        // that failed already keeps its own error.
        if (auto problem = image_body_problem(r->bytes))
            co_return std::unexpected(ClientError::transport(std::move(*problem)));
    }
    co_return r;
}

// Without "://" the host stays empty and nothing matches. Text after the host's first slash is not
// looked at, so a site name in the path does not decide the route.
std::optional<std::string> MultiSource::probe_route(std::string_view url) {
    std::string host;
    if (auto p = url.find("://"); p != std::string_view::npos) {
        auto rest = url.substr(p + 3);
        host = lower_ascii(rest.substr(0, rest.find('/')));
    }
    // pximg serves Pixiv's images, wixmp DeviantArt's.
    if (host.find("pximg") != std::string::npos || host.find("pixiv") != std::string::npos) return "pixiv";
    if (host.find("wixmp") != std::string::npos || host.find("deviantart") != std::string::npos) return "deviantart";
    return std::nullopt;
}

asio::awaitable<Result<ProbeOutcome>> MultiSource::probe(const std::string& url) {
    // The default serves both an unrecognised host and a recognised one whose source is not in the
    // map.
    auto& src = pick(probe_route(url).value_or(default_));
    auto r = co_await src.probe(url);
    co_return r;
}

}  // namespace gf::client
