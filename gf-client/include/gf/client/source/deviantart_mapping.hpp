#pragma once
// One deviation of a browse or gallery page becomes at most one search hit.
#include "gf/client/records.hpp"
#include "gf/client/source/deviantart_records.hpp"

#include <optional>
#include <string_view>

namespace gf::client::deviantart {

// No hit without an image URL or with an image type the pipeline cannot
// decode. `web_root` is the site origin followed by "/", the hit's referer.
std::optional<SourceItem> deviation_to_item(Deviation d, std::string_view web_root);

}  // namespace gf::client::deviantart
