#pragma once
// The post API's reply records, read strictly: unknown keys skipped, own
// keys never repeated, kinds checked, integers told apart from floats.
#include "json_reader.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::client::kemono {

struct FileAttachment {
    std::optional<std::string> name;
    std::optional<std::string> path;
    std::optional<std::string> hash;
    std::optional<std::string> extension;
    std::optional<std::uint64_t> size;
};

struct Post {
    std::string id;
    std::string user;
    std::string service;
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::string> published;
    std::optional<std::string> added;
    std::optional<std::string> edited;
    std::optional<FileAttachment> file;
    std::vector<FileAttachment> attachments;
    std::optional<boost::json::value> embed;
    std::vector<std::string> tags;
    std::optional<bool> shared_file;
    std::optional<std::string> substring;
    std::optional<boost::json::value> captions;
};

// The reply is a bare array of posts.
std::expected<std::vector<Post>, std::string> read_post_array(std::string_view body);
// The reply is an object whose "posts" holds the array (absent: none).
std::expected<std::vector<Post>, std::string> read_posts_list(std::string_view body);

// Lenient: strings, or objects' "name" / "tag" / "tag_name"; trimmed and lower-cased.
std::vector<std::string> read_post_tags(const json_reader::Node& value);

}  // namespace gf::client::kemono
