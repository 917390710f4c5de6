#pragma once
// Where the archive's images live: origin, candidate URLs, authorities.
#include "gf/client/settings.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace gf::client::kemono {

// Scheme of CDN_BASE_URL when set, else of API_BASE_URL.
std::string image_scheme(const ClientConfig& c);
// host[:port] of CDN_BASE_URL when set with a host, else of API_BASE_URL.
// The port stays so a local mirror on its own port is reachable.
std::string image_host(const ClientConfig& c);
// "{scheme}://{host[:port]}" (no path, no trailing slash).
std::string image_origin(const ClientConfig& c);

// Path on the data server, always starting with "/".
std::string normalise_image_path(std::string_view target);
// Lower-cased authority of a URL (the whole text when it has no "://").
std::string host_of(std::string_view url);
// "n1.{host}, n2.{host}, …" for messages; the host alone when it is an address.
std::string cdn_node_list(const ClientConfig& c);

// Candidate URLs in trial order, neighbouring repeats removed. An address
// as image host has no "img." or node subdomains to try.
std::vector<std::string> image_candidates(const ClientConfig& c, std::string_view path, bool full_res);
// Per-attempt limit: T / candidates, within 3..8 s.
std::uint64_t attempt_limit_secs(std::uint64_t total_secs, std::size_t candidates);

}  // namespace gf::client::kemono
