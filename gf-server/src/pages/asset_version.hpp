#pragma once
// What a build's assets are served as: the version tag over all of them and
// the script text that names its imports under it. Header-only, as the build
// step that precompresses the assets computes the same bytes the program
// serves, without the program's libraries.
#include <cstdint>
#include <string>
#include <string_view>

namespace gf::pages {

// Adds one file to a running FNV-1a 64 hash of the assets.
inline void mix_asset(std::uint64_t& h, std::string_view name, std::string_view bytes) {
    auto mix = [&h](std::string_view part) {
        for (unsigned char c : part) {
            h ^= c;
            h *= 0x100000001b3ULL;
        }
        h ^= 0xff;  // ends each part, so moving bytes between names changes the hash
        h *= 0x100000001b3ULL;
    };
    mix(name);
    mix(bytes);
}

inline constexpr std::uint64_t asset_hash_start = 0xcbf29ce484222325ULL;

// The hash as 16 lowercase hex digits.
inline std::string asset_version_text(std::uint64_t h) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 0; i < 16; ++i) out[15 - i] = hex[(h >> (4 * i)) & 0xf];
    return out;
}

// `from './x.js'` and `import './x.js'` with either quote become
// `... './x.js?v=<version>'`, so a script's imports are cached by version
// as the page's own references are.
inline std::string versioned_imports(std::string_view js, std::string_view version) {
    const std::string tag = "?v=" + std::string(version);
    std::string out;
    out.reserve(js.size() + 256);
    std::size_t at = 0;
    for (;;) {
        std::size_t found = std::string_view::npos, best = 0;
        for (std::string_view opener : {"from '", "from \"", "import '", "import \""}) {
            auto p = js.find(opener, at);
            if (p < found) {
                found = p;
                best = p + opener.size();
            }
        }
        if (found == std::string_view::npos) break;
        const char quote = js[best - 1];
        auto end = js.find(quote, best);
        if (end == std::string_view::npos) break;
        std::string_view spec = js.substr(best, end - best);
        out.append(js.substr(at, end - at));
        if (spec.starts_with("./") && spec.ends_with(".js") && spec.find_first_of("?#/", 2) == std::string_view::npos)
            out += tag;
        at = end;
    }
    out.append(js.substr(at));
    return out;
}

// The bytes an asset is served with: a script with its imports versioned,
// anything else as it is.
inline std::string served_asset_bytes(std::string_view name, std::string_view bytes, std::string_view version) {
    if (name.ends_with(".js")) return versioned_imports(bytes, version);
    return std::string(bytes);
}

}  // namespace gf::pages
