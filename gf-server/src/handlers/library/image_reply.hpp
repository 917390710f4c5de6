#pragma once
// Image bytes as a reply, typed by the file extension and marked cacheable
// by the browser for a day, or not at all.
#include "http/response.hpp"

#include <string>
#include <string_view>

namespace gf::handlers {

// webp, avif, png, gif and bmp by name (any case); everything else image/jpeg.
const char* image_content_type(std::string_view ext);

http::Response image_response(std::string_view ext, std::string bytes, bool cacheable);

}  // namespace gf::handlers
