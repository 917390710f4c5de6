/*
 * Reads the near-duplicate distance from the environment as a plain decimal number, trimmed and
 * with one leading plus allowed.
 */
#include "handlers/curator/dedup_setting.hpp"

#include "core/settings.hpp"
#include "gf/base/white_space.hpp"

#include <algorithm>
#include <charconv>

namespace gf::handlers {

std::uint32_t dedup_hamming_bits() {
    constexpr std::uint32_t fallback = 10;
    std::string raw = core::env_or("DEDUP_HAMMING_BITS", "10");
    std::string_view s = base::trim_white_space(raw);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fallback;
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Overflow counts as unreadable, not as large: 99999999999 gives 10, while 40 parses and is
    // capped to 16.
    if (ec != std::errc() || ptr != s.data() + s.size()) return fallback;
    return std::min<std::uint32_t>(v, 16);
}

}  // namespace gf::handlers
