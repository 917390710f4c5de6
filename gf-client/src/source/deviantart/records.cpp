/*
 * Turns JSON from the API into typed records: a page of deviations, a metadata reply and a token
 * reply. Small readers for authors, content and tags are handed to the list and optional-record
 * helpers, so the public readers are built from the inside out. Fields are addressed by both
 * position and name, with positions counting from 0 within a record. The token reader starts from
 * raw text instead of a parsed value, because it also looks for repeated keys.
 */
#include "gf/client/source/deviantart_records.hpp"

#include "source/deviantart/oauth_json.hpp"

namespace gf::client::deviantart {

namespace json = boost::json;
using oauth::Read;
using oauth::Record;

namespace {

Read<Author> read_author(const json::value& v) {
    GF_READ(r, Record::open(v, "Author", 1));
    GF_READ(username, oauth::text_or_empty(r, 0, "username"));
    return Author{std::move(username)};
}

Read<Content> read_content(const json::value& v) {
    GF_READ(r, Record::open(v, "Content", 1));
    GF_READ(src, oauth::optional_text(r, 0, "src"));
    return Content{std::move(src)};
}

Read<TagObj> read_tag(const json::value& v) {
    GF_READ(r, Record::open(v, "TagObj", 1));
    GF_READ(name, oauth::text_or_empty(r, 0, "tag_name"));
    return TagObj{std::move(name)};
}

Read<Deviation> read_deviation(const json::value& v) {
    // The 7 matches the fields read below at positions 0 to 6, and the 1 matches the single
    // required one, so a new field changes these numbers too.
    GF_READ(r, Record::open(v, "Deviation", 7, 1));
    Deviation d;
    // The id has no fallback: metadata entries are matched to deviations by it, and the search
    // page reports it as the deviation's raw key.
    GF_READ(id, oauth::required_text(r, 0, "deviationid"));
    d.deviationid = std::move(id);
    GF_READ(url, oauth::optional_text(r, 1, "url"));
    d.url = std::move(url);
    GF_READ(title, oauth::optional_text(r, 2, "title"));
    d.title = std::move(title);
    GF_READ(mature, oauth::bool_or_false(r, 3, "is_mature"));
    d.is_mature = mature;
    GF_READ(author, oauth::optional_record<Author>(r, 4, "author", read_author));
    d.author = std::move(author);
    GF_READ(content, oauth::optional_record<Content>(r, 5, "content", read_content));
    d.content = std::move(content);
    GF_READ(tags, oauth::list_of<TagObj>(r, 6, "tags", read_tag));
    d.tags = std::move(tags);
    return d;
}

Read<DeviationMetadata> read_deviation_metadata(const json::value& v) {
    GF_READ(r, Record::open(v, "DeviationMetadata", 2, 1));
    GF_READ(id, oauth::required_text(r, 0, "deviationid"));
    GF_READ(tags, oauth::list_of<TagObj>(r, 1, "tags", read_tag));
    return DeviationMetadata{std::move(id), std::move(tags)};
}

}  // namespace

std::expected<BrowseResponse, std::string> read_browse_response(const json::value& v) {
    GF_READ(r, Record::open(v, "BrowseResponse", 3));
    BrowseResponse b;
    GF_READ(results, oauth::list_of<Deviation>(r, 0, "results", read_deviation));
    b.results = std::move(results);
    GF_READ(more, oauth::bool_or_false(r, 1, "has_more"));
    b.has_more = more;
    GF_READ(next, oauth::optional_u64(r, 2, "next_offset"));
    b.next_offset = next;
    return b;
}

std::expected<MetadataResponse, std::string> read_metadata_response(const json::value& v) {
    GF_READ(r, Record::open(v, "MetadataResponse", 1));
    GF_READ(metadata, oauth::list_of<DeviationMetadata>(r, 0, "metadata", read_deviation_metadata));
    return MetadataResponse{std::move(metadata)};
}

std::expected<TokenResponse, std::string> read_token_response(std::string_view text) {
    GF_READ(v, oauth::parse_one(text));
    // A parsed object holds one value per key, so a repeated field can only be noticed in the text
    // itself.
    if (auto dup = oauth::duplicate_field(oauth::top_level_keys(text),
                                          {"access_token", "expires_in", "refresh_token", "status", "error_description"}))
        return std::unexpected(std::move(*dup));
    GF_READ(r, Record::open(v, "TokenResponse", 5));
    TokenResponse t;
    // A reply that reports an error may bring no access token. It reads as empty here, which lets
    // the caller look at the status field first and reject the empty token afterwards.
    GF_READ(access, oauth::text_or_empty(r, 0, "access_token"));
    t.access_token = std::move(access);
    GF_READ(expires, oauth::optional_u64(r, 1, "expires_in"));
    t.expires_in = expires;
    GF_READ(refresh, oauth::optional_text(r, 2, "refresh_token"));
    t.refresh_token = std::move(refresh);
    GF_READ(status, oauth::optional_text(r, 3, "status"));
    t.status = std::move(status);
    GF_READ(desc, oauth::optional_text(r, 4, "error_description"));
    t.error_description = std::move(desc);
    return t;
}

}  // namespace gf::client::deviantart
