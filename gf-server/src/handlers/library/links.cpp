#include "handlers/library/links.hpp"

#include "core/safe_name.hpp"
#include "gf/client/text.hpp"

namespace gf::handlers {

std::string percent_encode_component(std::string_view text) {
    // The client's encoder escapes a lone "." or ".." for use as a path
    // segment; in a query value or a file name they stay as they are.
    if (text == "." || text == "..") return std::string(text);
    return client::percent_encode(text);
}

std::string_view last_path_component(std::string_view stored_path) {
    auto sep = stored_path.find_last_of("/\\");
    return sep == std::string_view::npos ? stored_path : stored_path.substr(sep + 1);
}

std::optional<std::string> cached_file_name(const std::optional<std::string>& local_path) {
    if (!local_path) return std::nullopt;
    std::string_view name = last_path_component(*local_path);
    if (!core::safe_name(name)) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> cache_url(const std::optional<std::string>& local_path) {
    auto name = cached_file_name(local_path);
    if (!name) return std::nullopt;
    return "/cache/" + percent_encode_component(*name);
}

std::string full_url(std::string_view source_item_id) { return "/full?id=" + percent_encode_component(source_item_id); }

}  // namespace gf::handlers
