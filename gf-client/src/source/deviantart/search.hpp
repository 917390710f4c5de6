#pragma once
// Which DeviantArt endpoint answers a query, and the one metadata request
// that fills in the tags of deviations that came without any.
#include "gf/client/records.hpp"
#include "gf/client/source/deviantart_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gf::client::deviantart {

inline constexpr std::uint64_t kPageSize = 50;
inline constexpr std::size_t kHydrateIds = 50;

// The browse or gallery URL of the page; none when the query cannot be
// served here (another site's creator, an empty id, a tag without ASCII
// letters or digits).
std::optional<std::string> search_url(std::string_view api_base, const SearchQuery& q, std::uint64_t page);

// The metadata URL for the first 50 deviations without tags; none when every
// deviation has tags.
std::optional<std::string> metadata_url(std::string_view api_base, const BrowseResponse& page);

// Each metadata entry replaces the tags of the first deviation with its id.
void apply_metadata(BrowseResponse& page, MetadataResponse meta);

// The hits of a read page (hydrated or not).
SearchPage build_page(BrowseResponse page, std::string_view web_root);

}  // namespace gf::client::deviantart
