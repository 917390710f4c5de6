/*
 * Turns a request's path into a relative one that cannot climb out of the cache root, opens files
 * below that root, and picks a media type from a name's extension. The request path is checked as
 * text alone, without touching the disk. Links and file kinds are left to
 * core::open_regular_beneath, where both branches of open_cache_file end.
 */
#include "http/cache_path.hpp"

#include "gf/base/utf8.hpp"
#include "http/url_decode.hpp"

#include <array>
#include <cerrno>
#include <utility>

namespace gf::http {

namespace {

bool is_drive_prefix(std::string_view seg) {
    return seg.size() >= 2 && seg[1] == ':' &&
           ((seg[0] >= 'A' && seg[0] <= 'Z') || (seg[0] >= 'a' && seg[0] <= 'z'));
}

}  // namespace

std::optional<std::filesystem::path> cache_relative_path(std::string_view rest) {
    // Decoded before any check, so that "%2e%2e" is judged as the ".." it stands for.
    std::string decoded = percent_decode(rest);
    if (!base::is_valid_utf8(decoded)) return std::nullopt;
    std::filesystem::path out;
    std::string_view s = decoded;
    bool first = true;
    while (!s.empty()) {
        auto slash = s.find('/');
        std::string_view seg = s.substr(0, slash);
        s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash + 1);
        // Skipping empty segments drops leading and doubled slashes: "/ab//cd.jpg" gives
        // "ab/cd.jpg", and "/" gives an empty path rather than a refusal.
        if (seg.empty() || seg == ".") continue;
        // A backslash is a separator where cache folders may be copied to,
        // and a NUL ends the name the kernel sees: neither is a file name here.
        if (seg == ".." || seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos)
            return std::nullopt;
        // `first` stays set across skipped segments, so "./C:/x" is refused just as "C:/x" is.
        if (first && is_drive_prefix(seg)) return std::nullopt;
        first = false;
        out /= std::string(seg);
    }
    return out;
}

std::expected<core::RegularFile, int> open_cache_file(const std::filesystem::path& root,
                                                      const std::filesystem::path& path) {
    if (!path.is_absolute()) return core::open_regular_beneath(root, path, max_cache_file_bytes);
    auto r = root.begin(), re = root.end();
    auto p = path.begin(), pe = path.end();
    for (; r != re; ++r) {
        if (r->empty()) continue;  // a trailing separator of the root
        // Compared by whole components, not characters: with a root of "/data/cache", the path
        // "/data/cache2/a.png" fails here although the root is a prefix of its text.
        if (p == pe || *p != *r) return std::unexpected(ENOENT);
        ++p;
    }
    std::filesystem::path rest;
    for (; p != pe; ++p) rest /= *p;
    return core::open_regular_beneath(root, rest, max_cache_file_bytes);
}

std::string_view cache_media_type(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext;
    // Lowers ASCII letters only, whatever the locale, so "A.JPG" finds "jpg".
    for (char c : name.substr(dot + 1)) ext.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> images{{
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"bmp", "image/bmp"},
    }};
    for (const auto& [e, type] : images)
        if (ext == e) return type;
    return "application/octet-stream";
}

}  // namespace gf::http
