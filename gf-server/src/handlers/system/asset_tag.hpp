#pragma once
// The validator of the compiled-in assets and the If-None-Match reader,
// apart from the handler so they can be used without the server.
#include <string>
#include <string_view>

namespace gf::handlers {

// The strong entity tag of the bytes: their FNV-1a 64-bit hash as 16
// lowercase hex digits inside double quotes.
std::string asset_etag(std::string_view bytes);

// Whether an If-None-Match header (nullptr when absent) names `etag`. Only
// an exact byte match of visible text counts: no list parsing, no weak
// tags, no "*".
bool if_none_match_hits(const std::string* if_none_match, std::string_view etag);

}  // namespace gf::handlers
