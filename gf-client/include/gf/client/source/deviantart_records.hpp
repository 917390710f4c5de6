#pragma once
// The DeviantArt API replies the source reads: a page of deviations (browse
// and gallery endpoints), the tags of some deviations (metadata endpoint) and
// the token endpoint's answer. Readers are strict: one bad element refuses
// the whole reply with a message naming what was expected.
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::client::deviantart {

struct Author {
    std::string username;
};

struct Content {
    std::optional<std::string> src;  // the image file
};

struct TagObj {
    std::string tag_name;
};

struct Deviation {
    std::string deviationid;
    std::optional<std::string> url;  // the deviation's web page
    std::optional<std::string> title;
    bool is_mature = false;
    std::optional<Author> author;
    std::optional<Content> content;
    std::vector<TagObj> tags;
};

struct BrowseResponse {
    std::vector<Deviation> results;
    bool has_more = false;
    std::optional<std::uint64_t> next_offset;  // validated, never used for paging
};

struct DeviationMetadata {
    std::string deviationid;
    std::vector<TagObj> tags;
};

struct MetadataResponse {
    std::vector<DeviationMetadata> metadata;
};

struct TokenResponse {
    std::string access_token;  // empty when the reply has none
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
    std::optional<std::string> status;
    std::optional<std::string> error_description;
};

std::expected<BrowseResponse, std::string> read_browse_response(const boost::json::value& v);
std::expected<MetadataResponse, std::string> read_metadata_response(const boost::json::value& v);
// Read from the reply text itself, so that a repeated field is caught.
std::expected<TokenResponse, std::string> read_token_response(std::string_view text);

}  // namespace gf::client::deviantart
