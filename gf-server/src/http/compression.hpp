#pragma once
// Brotli or gzip for the replies worth it: pages, scripts and style sheets,
// when the client accepts it. Images, files and event streams are sent as
// they are (an event must never wait in a compressor for more to come).
#include "http/pack.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <string>
#include <string_view>

namespace gf::http {

enum class Coding { identity, gzip, br };

// "br", "gzip", or empty for identity: the Content-Encoding of a coding.
std::string_view coding_name(Coding c);

// The coding to send of those at hand, by the request's Accept-Encoding: the
// one of higher weight, brotli on a tie (it is the smaller); a weight of
// zero refuses a coding, "*" stands for those not named, and identity when
// the client accepts neither or names identity above both.
Coding preferred_coding(const Request& req, bool have_br = true, bool have_gzip = true);

// HTML, JavaScript and CSS, by the media type before any parameter.
bool compressible_type(std::string_view content_type);

// What pages rendered per request are packed with: fast enough that the
// first byte of a page is not held back by it.
inline constexpr int page_brotli_quality = 5;

// Adds "Vary: Accept-Encoding" to a compressible reply, and compresses its
// body when `req` accepts it and it is worth it. A reply already encoded by
// its handler (a precompressed asset) only gets the Vary.
void compress_reply(Response& resp, const Request& req);

}  // namespace gf::http
