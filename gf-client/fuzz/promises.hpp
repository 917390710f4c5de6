// What the reply-record fuzz targets check their readers against. A broken
// promise aborts, so libFuzzer keeps the input that broke it.
#pragma once

#include "gf/client/text.hpp"

#include <cstdio>
#include <cstdlib>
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

inline bool valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

}  // namespace gf::client::fuzz
