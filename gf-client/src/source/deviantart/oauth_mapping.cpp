/*
 * Small text helpers for mapping site records: an allow-list check of image extensions, tag
 * normalizing and a character count.
 */
#include "source/deviantart/oauth_mapping.hpp"

#include "gf/client/text.hpp"

#include <array>

namespace gf::client::oauth {

std::string image_ext(std::string_view url) {
    static constexpr std::array<std::string_view, 6> allowed{"jpg", "jpeg", "png", "gif", "bmp", "webp"};
    std::string ext = extension_from_url(url).value_or("jpg");
    for (auto a : allowed)
        if (ext == a) return ext;
    return {};
}

std::string normalize_tag(std::string_view tag) { return lower_unicode(trim_unicode(tag)); }

std::size_t code_points(std::string_view utf8) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts once.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace gf::client::oauth
