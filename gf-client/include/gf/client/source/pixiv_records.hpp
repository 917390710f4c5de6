#pragma once
// The Pixiv app API replies the source reads: a page of illustrations (the
// same shape for tag search, a user's works and the recommended feed) and the
// OAuth token answer. Readers are strict: one bad element refuses the whole
// reply with a message naming what was expected.
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::client::pixiv {

struct User {
    std::uint64_t id = 0;
    std::string name;
};

struct Tag {
    std::string name;
    std::optional<std::string> translated_name;
};

struct ImageUrls {
    std::optional<std::string> large;  // a reduced image
};

struct MetaSinglePage {
    std::optional<std::string> original_image_url;
};

struct MetaPageImageUrls {
    std::optional<std::string> original;
};

struct MetaPage {
    MetaPageImageUrls image_urls;
};

struct Illust {
    std::uint64_t id = 0;
    std::string title;
    User user;
    std::vector<Tag> tags;
    ImageUrls image_urls;
    std::uint32_t page_count = 0;
    std::uint32_t total_bookmarks = 0;
    std::string type;
    std::optional<MetaSinglePage> meta_single_page;
    std::vector<MetaPage> meta_pages;
};

struct SearchResponse {
    std::vector<Illust> illusts;
    std::optional<std::string> next_url;  // only its presence matters
};

struct TokenResponse {
    std::string access_token;
    std::uint64_t expires_in = 0;
    std::optional<std::string> refresh_token;  // read, then dropped
};

std::expected<SearchResponse, std::string> read_search_response(const boost::json::value& v);
// Read from the reply text itself, so that a repeated field is caught.
std::expected<TokenResponse, std::string> read_token_response(std::string_view text);

}  // namespace gf::client::pixiv
