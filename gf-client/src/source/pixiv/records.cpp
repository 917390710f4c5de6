/*
 * Reads the app API's JSON into typed records. Each reader opens its value as a Record and asks
 * for the fields by position and name, and the readers of nested records are handed down as
 * callbacks. GF_READ binds each result to a name that the lines after it use. A search reply
 * arrives already parsed, while a token reply arrives as text.
 */
#include "gf/client/source/pixiv_records.hpp"

#include "source/deviantart/oauth_json.hpp"

namespace gf::client::pixiv {

namespace json = boost::json;
using oauth::Read;
using oauth::Record;

namespace {

Read<User> read_user(const json::value& v) {
    GF_READ(r, Record::open(v, "User", 2, 1));
    GF_READ(id, oauth::required_u64(r, 0, "id"));
    GF_READ(name, oauth::text_or_empty(r, 1, "name"));
    return User{id, std::move(name)};
}

// The translation stays optional, so the mapping can add it as a second tag only where there is
// one.
Read<Tag> read_tag(const json::value& v) {
    GF_READ(r, Record::open(v, "Tag", 2, 1));
    GF_READ(name, oauth::required_text(r, 0, "name"));
    GF_READ(translated, oauth::optional_text(r, 1, "translated_name"));
    return Tag{std::move(name), std::move(translated)};
}

// This URL is the mapping's fallback for a work without pages or a single original.
Read<ImageUrls> read_image_urls(const json::value& v) {
    GF_READ(r, Record::open(v, "ImageUrls", 1));
    GF_READ(large, oauth::optional_text(r, 0, "large"));
    return ImageUrls{std::move(large)};
}

Read<MetaSinglePage> read_meta_single_page(const json::value& v) {
    GF_READ(r, Record::open(v, "MetaSinglePage", 1));
    GF_READ(url, oauth::optional_text(r, 0, "original_image_url"));
    return MetaSinglePage{std::move(url)};
}

Read<MetaPageImageUrls> read_meta_page_image_urls(const json::value& v) {
    GF_READ(r, Record::open(v, "MetaPageImageUrls", 1));
    GF_READ(original, oauth::optional_text(r, 0, "original"));
    return MetaPageImageUrls{std::move(original)};
}

// The inner record is required, but the original inside it may be absent; the mapping then skips
// that page.
Read<MetaPage> read_meta_page(const json::value& v) {
    GF_READ(r, Record::open(v, "MetaPage", 1, 1));
    GF_READ(urls, oauth::required_record<MetaPageImageUrls>(r, 0, "image_urls", read_meta_page_image_urls));
    return MetaPage{std::move(urls)};
}

Read<Illust> read_illust(const json::value& v) {
    // The first number is the count of fields read below. The second is one past the last required
    // field: image_urls sits at position 4, which gives 5. Readers without a required field pass
    // no second number. A field added or moved here affects the positions and both numbers.
    GF_READ(r, Record::open(v, "Illust", 10, 5));
    Illust i;
    GF_READ(id, oauth::required_u64(r, 0, "id"));
    i.id = id;
    GF_READ(title, oauth::text_or_empty(r, 1, "title"));
    i.title = std::move(title);
    GF_READ(user, oauth::required_record<User>(r, 2, "user", read_user));
    i.user = std::move(user);
    GF_READ(tags, oauth::list_of<Tag>(r, 3, "tags", read_tag));
    i.tags = std::move(tags);
    GF_READ(urls, oauth::required_record<ImageUrls>(r, 4, "image_urls", read_image_urls));
    i.image_urls = std::move(urls);
    GF_READ(pages, oauth::u32_or_zero(r, 5, "page_count"));
    i.page_count = pages;
    GF_READ(bookmarks, oauth::u32_or_zero(r, 6, "total_bookmarks"));
    i.total_bookmarks = bookmarks;
    GF_READ(type, oauth::text_or_empty(r, 7, "type"));
    i.type = std::move(type);
    // When this is absent and the work has no pages, the mapping turns to the large image.
    GF_READ(single, oauth::optional_record<MetaSinglePage>(r, 8, "meta_single_page", read_meta_single_page));
    i.meta_single_page = std::move(single);
    GF_READ(meta_pages, oauth::list_of<MetaPage>(r, 9, "meta_pages", read_meta_page));
    i.meta_pages = std::move(meta_pages);
    return i;
}

}  // namespace

// next_url stays optional because build_page takes its absence as the end of the listing.
std::expected<SearchResponse, std::string> read_search_response(const json::value& v) {
    GF_READ(r, Record::open(v, "SearchResponse", 2));
    GF_READ(illusts, oauth::list_of<Illust>(r, 0, "illusts", read_illust));
    GF_READ(next, oauth::optional_text(r, 1, "next_url"));
    return SearchResponse{std::move(illusts), std::move(next)};
}

std::expected<TokenResponse, std::string> read_token_response(std::string_view text) {
    GF_READ(v, oauth::parse_one(text));
    // Duplicates are looked for in the raw text, since a parsed JSON object holds each key once
    // and would hide a repeated one.
    if (auto dup = oauth::duplicate_field(oauth::top_level_keys(text), {"access_token", "expires_in", "refresh_token"}))
        return std::unexpected(std::move(*dup));
    GF_READ(r, Record::open(v, "TokenResponse", 3, 2));
    GF_READ(access, oauth::required_text(r, 0, "access_token"));
    GF_READ(expires, oauth::required_u64(r, 1, "expires_in"));
    // A reply without a refresh token is valid, so the caller has to handle its absence.
    GF_READ(refresh, oauth::optional_text(r, 2, "refresh_token"));
    return TokenResponse{std::move(access), expires, std::move(refresh)};
}

}  // namespace gf::client::pixiv
