#pragma once
// The check every downloaded image passes before it may reach the cache: the
// bytes are an image of a type the cache serves, and whole as far as their
// container tells. A CDN challenge page or a cut transfer is a failed fetch,
// not an image.
#include <optional>
#include <string>
#include <string_view>

namespace gf::client {

// None for a usable image; otherwise the per-item error text:
// "not an image: {type}" (the declared type, or what the bytes look like) or
// "truncated image".
std::optional<std::string> image_body_problem(std::string_view body, std::string_view content_type = {});

}  // namespace gf::client
