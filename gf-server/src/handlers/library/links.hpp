#pragma once
// The links the library hands to the browser: the cached copy under /cache
// and the full-resolution endpoint. Both name things the catalog stored, so
// they are built from checked names and encoded byte by byte.
#include <optional>
#include <string>
#include <string_view>

namespace gf::handlers {

// ASCII letters, digits and "-", ".", "_", "~" pass; every other byte is %XX.
std::string percent_encode_component(std::string_view text);

// The last piece of a stored path split at "/" and "\" (empty when it ends
// with a separator).
std::string_view last_path_component(std::string_view stored_path);

// That last piece, as stored, when safe_name accepts it; only such a name is
// ever joined to the cache folder.
std::optional<std::string> cached_file_name(const std::optional<std::string>& local_path);

// "/cache/{name}" for a cached file the cache service can serve, else none.
std::optional<std::string> cache_url(const std::optional<std::string>& local_path);

// "/full?id={source item id}".
std::string full_url(std::string_view source_item_id);

}  // namespace gf::handlers
