#pragma once
// HTTP dates ("Tue, 15 Nov 1994 08:12:31 GMT").
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace gf::http {

std::string format_http_date(std::time_t t);
// IMF-fixdate, and the obsolete RFC 850 and asctime forms.
std::optional<std::time_t> parse_http_date(std::string_view s);

}  // namespace gf::http
