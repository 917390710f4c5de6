// What the reply-record fuzz targets check their readers against. A broken
// promise aborts, so libFuzzer keeps the input that broke it.
#pragma once

#include "gf/base/utf8.hpp"
#include "gf/client/text.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace gf::client::fuzz {

inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

inline std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}


// An upstream error: never empty, and quoting no more of the reply than its cap.
inline void check_error(std::string_view e, std::size_t most_bytes) {
    check(!e.empty(), "an empty error");
    check(e.size() <= most_bytes, "an error quoting too much of the reply");
}

// The input as the authenticated request reads a reply: cleaned to UTF-8,
// then parsed; nothing when it is no JSON at all.
inline std::optional<boost::json::value> reply_json(const std::uint8_t* data, std::size_t size) {
    std::string text = base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) return std::nullopt;
    return v;
}

}  // namespace gf::client::fuzz
