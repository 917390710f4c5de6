#pragma once
// The app-API URL of one search page and the page built from its reply.
#include "gf/client/records.hpp"
#include "gf/client/source.hpp"
#include "gf/client/source/pixiv_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gf::client::pixiv {

inline constexpr std::uint64_t kPageSize = 30;
inline constexpr std::uint64_t kMaxOffset = 4999;  // the site serves nothing past it

// Empty optional: the page lies past the offset limit (the empty page, no
// request). A creator of another site or with a non-numeric id is refused.
Result<std::optional<std::string>> search_url(std::string_view api_base, const SearchQuery& q, std::uint64_t page);

SearchPage build_page(const SearchResponse& reply, std::optional<std::uint32_t> minfav);

}  // namespace gf::client::pixiv
