#pragma once
// gzip for the replies worth it: pages, scripts and style sheets, when the
// client accepts it. Images, files and event streams are sent as they are
// (an event must never wait in a compressor for more to come).
#include "http/request.hpp"
#include "http/response.hpp"

#include <string>
#include <string_view>

namespace gf::http {

// Accept-Encoding names gzip (or "*") with a weight above zero.
bool accepts_gzip(const Request& req);

// HTML, JavaScript and CSS, by the media type before any parameter.
bool compressible_type(std::string_view content_type);

// The gzip stream of `bytes`; level as zlib's (1 fastest, 9 smallest).
std::string gzip(std::string_view bytes, int level = 6);

// Adds "Vary: Accept-Encoding" to a compressible reply, and compresses its
// body when `req` accepts it and it is worth it. A reply already encoded by
// its handler (a precompressed asset) only gets the Vary.
void compress_reply(Response& resp, const Request& req);

}  // namespace gf::http
