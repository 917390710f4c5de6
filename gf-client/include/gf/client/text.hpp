#pragma once
// Text helpers every source's search uses.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace gf::client {

// The first `limit` code points of `text` (never splits a character).
std::string truncate_chars(std::string_view text, std::size_t limit);

// How much of upstream text (a body, a field value) an error message quotes.
inline constexpr std::size_t kPreviewChars = 160;

// Upstream text (a body, an image URL, a header value) as an error text or a
// log line quotes it: lossy UTF-8, at most kPreviewChars characters. A site
// decides how long its texts are; our messages reach every subscriber.
std::string upstream_preview(std::string_view text);

// Lower-case extension of the last path segment (1-5 ASCII alphanumerics), if any.
std::optional<std::string> extension_from_url(std::string_view url);

// Lower-cased title words of 2-32 code points, plus the 2- and 3-character
// runs of words holding CJK characters.
std::set<std::string> text_words(std::string_view text);

// Unreserved ASCII kept, every other byte %XX; "." and ".." become %2E / %2E%2E.
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded bytes of one key or value ("+" for blanks).
std::string form_encode(std::string_view text);

// Unicode White_Space trimmed from both ends (invalid UTF-8 bytes are kept).
std::string trim_unicode(std::string_view text);

// The text after its leading Unicode White_Space.
std::string_view trim_start_unicode(std::string_view text);

// ASCII A-Z lower-cased, every other byte unchanged.
std::string lower_ascii(std::string_view text);

// Full Unicode lower-casing (final sigma included).
std::string lower_unicode(std::string_view text);

}  // namespace gf::client
