/*
 * Turns the configured CDN or API base URL and an image path into the ordered list of URLs worth
 * trying. Paths should first pass through normalise_image_path, because image_candidates puts
 * "/data" in front itself. Host names are lower-cased both when candidates are built and in
 * host_of, so the two can be compared directly.
 */
#include "image_hosts.hpp"

#include "gf/client/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace gf::client::kemono {

namespace {
std::string authority(const boost::urls::url& u) { return lower_ascii(u.encoded_host_and_port()); }

// A CDN URL that is set but has no host counts as unset here, and the API host is used.
const boost::urls::url& image_url_of(const ClientConfig& c) {
    return c.cdn_base_url && !c.cdn_base_url->encoded_host().empty() ? *c.cdn_base_url : c.api_base_url;
}

// "img.", "n1." … name subdomains of a host name. An address has none: such
// a name would go to the resolver, which may take seconds to refuse it, for
// every image of a mirror reached by its address.
bool has_subdomains(const ClientConfig& c) { return image_url_of(c).host_type() == boost::urls::host_type::name; }
}  // namespace

std::string image_scheme(const ClientConfig& c) {
    return std::string(c.cdn_base_url ? c.cdn_base_url->scheme() : c.api_base_url.scheme());
}

std::string image_host(const ClientConfig& c) { return authority(image_url_of(c)); }

std::string image_origin(const ClientConfig& c) {
    const auto& u = c.cdn_base_url ? *c.cdn_base_url : c.api_base_url;
    return fmt::format("{}://{}", u.scheme(), authority(u));
}

std::string normalise_image_path(std::string_view t) {
    std::string_view rest;
    if (t.starts_with("http://") || t.starts_with("https://")) {
        auto after = t.substr(t.find("://") + 3);
        auto slash = after.find('/');
        rest = slash == std::string_view::npos ? t : after.substr(slash + 1);
    } else {
        rest = t;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    }
    if (rest.starts_with("data/")) rest.remove_prefix(5);
    return fmt::format("/{}", rest);
}

std::string host_of(std::string_view url) {
    std::string_view a = url;
    if (auto p = url.find("://"); p != std::string_view::npos) {
        a = url.substr(p + 3);
        a = a.substr(0, a.find('/'));
    }
    return lower_ascii(a);
}

std::string cdn_node_list(const ClientConfig& c) {
    std::string host = image_host(c), out;
    if (!has_subdomains(c)) return host;
    for (auto n : c.cdn_nodes) {
        if (!out.empty()) out += ", ";
        out += fmt::format("n{}.{}", n, host);
    }
    return out;
}

// With host h.com, nodes 1 and 2, no CDN URL and full_res set, "/a.png" gives n1.h.com/data/a.png,
// n2.h.com/data/a.png, then h.com/a.png. Otherwise, unless skip_thumbnail is set, the thumbnail
// URLs come first.
std::vector<std::string> image_candidates(const ClientConfig& c, std::string_view path, bool full_res) {
    std::string scheme = image_scheme(c), host = image_host(c);
    const bool named = has_subdomains(c);
    std::vector<std::string> out;
    if (!full_res && !c.skip_thumbnail) {
        if (named) out.push_back(fmt::format("{}://img.{}/thumbnail/data{}", scheme, host, path));
        out.push_back(fmt::format("{}://{}/thumbnail/data{}", scheme, host, path));
    }
    if (named)
        for (auto n : c.cdn_nodes) out.push_back(fmt::format("{}://n{}.{}/data{}", scheme, n, host, path));
    if (c.cdn_base_url) {
        auto origin = image_origin(c);
        out.push_back(fmt::format("{}/data{}", origin, path));
        out.push_back(fmt::format("{}{}", origin, path));
    }
    out.push_back(fmt::format("{}://{}{}", scheme, host, path));
    // When the CDN URL has a host, the last two entries are the same text, and this removes the
    // repeat.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// 30 s over 5 candidates gives 6 s each; 60 s over 5 gives 12, cut to 8; 10 s over 8 gives 1,
// raised to 3. An empty list counts as one candidate, which avoids dividing by zero.
std::uint64_t attempt_limit_secs(std::uint64_t total_secs, std::size_t candidates) {
    auto per = total_secs / std::max<std::size_t>(candidates, 1);
    return std::clamp<std::uint64_t>(per, 3, 8);
}

}  // namespace gf::client::kemono
