/*
 * Wraps image bytes in a 200 reply whose type comes from the extension alone; the bytes are not
 * inspected.
 */
#include "handlers/library/image_reply.hpp"

#include "gf/client/text.hpp"

namespace gf::handlers {

const char* image_content_type(std::string_view ext) {
    // The extension is expected without its dot: "PNG" matches, while ".png" falls through to
    // image/jpeg.
    std::string e = client::lower_ascii(ext);
    if (e == "webp") return "image/webp";
    if (e == "avif") return "image/avif";
    if (e == "png") return "image/png";
    if (e == "gif") return "image/gif";
    if (e == "bmp") return "image/bmp";
    return "image/jpeg";
}

http::Response image_response(std::string_view ext, std::string bytes, bool cacheable) {
    http::Response r;
    r.status = 200;
    r.headers.add("Content-Type", image_content_type(ext));
    r.headers.add("Cache-Control", cacheable ? "public, max-age=86400" : "no-store");
    r.body = std::move(bytes);
    return r;
}

}  // namespace gf::handlers
