#pragma once
// One illustration of a list reply becomes one hit per image page.
#include "gf/client/records.hpp"
#include "gf/client/source/pixiv_records.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace gf::client::pixiv {

// The Pixiv web site whose artwork pages are the hits' referer.
inline constexpr std::string_view kWebOrigin = "https://www.pixiv.net";
// Sent as Referer with image downloads; the image servers refuse requests without it.
inline constexpr std::string_view kWebRoot = "https://www.pixiv.net/";

// Pages whose image type the pipeline cannot decode keep their position
// number, so ids stay stable; an illustration under `minfav` yields nothing.
std::vector<SourceItem> illust_to_items(const Illust& illust, std::optional<std::uint32_t> minfav);

}  // namespace gf::client::pixiv
