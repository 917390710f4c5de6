/*
 * Computes a quoted tag from an asset's bytes and compares it with the tag a client sends back.
 */
#include "handlers/system/asset_tag.hpp"

#include <algorithm>
#include <cstdint>

namespace gf::handlers {

std::string asset_etag(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string tag(18, '"');
    // Fills from the right: i = 0 puts the lowest four bits at index 16, i = 15 the highest at
    // index 1. Indexes 0 and 17 keep their quotes.
    for (int i = 0; i < 16; ++i) tag[16 - i] = hex[(h >> (4 * i)) & 0xf];
    return tag;
}

bool if_none_match_hits(const std::string* if_none_match, std::string_view etag) {
    if (!if_none_match) return false;
    const bool visible = std::all_of(if_none_match->begin(), if_none_match->end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 32 && u <= 126);
    });
    return visible && *if_none_match == etag;
}

}  // namespace gf::handlers
