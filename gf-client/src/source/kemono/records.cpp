/*
 * Turns a reply body into Post records in two steps: json_reader parses the text into a Node tree,
 * then tables of Field rows drive one generic reader over that tree. Each row names a key and
 * holds a function that checks the node and stores its value, and the rows for files run the same
 * reader again with the file table. The first error stops the whole read and travels up as text,
 * so a caller gets all the posts or none. Tags are the exception: their reader drops what it can't
 * use and reports nothing.
 */
#include "records.hpp"

#include "gf/client/text.hpp"

#include <fmt/format.h>

#include <functional>
#include <span>

namespace gf::client::kemono {

using json_reader::Node;
using K = Node::Kind;
using Err = std::optional<std::string>;

namespace {

// One row of a record's table. Its place counts as well as its name, since a record given as an
// array is matched by position.
template <typename R>
struct Field {
    const char* name;
    // Returns an error text, or nullopt once the value is stored or accepted as null.
    std::function<Err(const Node&, R&)> read;
    bool required = false;
};

// Takes an object, matched by key, or an array, matched by row order. A row that is not met leaves
// its member at the default, unless it is required.
template <typename R>
std::expected<R, std::string> read_record(const Node& n, std::span<const Field<R>> fields, const char* what) {
    R rec{};
    // Presence is tracked apart from rec, because a null leaves no trace there: "title": null
    // followed by a second "title" still counts as a duplicate.
    std::vector<bool> seen(fields.size(), false);
    if (n.kind == K::Object) {
        for (auto& [key, value] : n.object) {
            for (std::size_t f = 0; f < fields.size(); ++f) {
                if (key != fields[f].name) continue;
                if (seen[f]) return std::unexpected(fmt::format("duplicate field `{}`", key));
                seen[f] = true;
                if (auto e = fields[f].read(value, rec)) return std::unexpected(*e);
            }
        }
        for (std::size_t f = 0; f < fields.size(); ++f)
            if (fields[f].required && !seen[f]) return std::unexpected(fmt::format("missing field `{}`", fields[f].name));
        return rec;
    }
    if (n.kind == K::Array) {
        // With the five file rows, six elements are refused, while three fill the first three rows
        // and leave the rest to the required check below.
        if (n.array.size() > fields.size())
            return std::unexpected(
                fmt::format("invalid length {}, expected {} with {} elements", n.array.size(), what, fields.size()));
        for (std::size_t f = 0; f < n.array.size(); ++f)
            if (auto e = fields[f].read(n.array[f], rec)) return std::unexpected(*e);
        // Post requires only its first row, so ["7"] is a valid post with id 7, and an empty array
        // fails here.
        for (std::size_t f = n.array.size(); f < fields.size(); ++f)
            if (fields[f].required)
                return std::unexpected(
                    fmt::format("invalid length {}, expected {} with {} elements", n.array.size(), what, fields.size()));
        return rec;
    }
    return std::unexpected(json_reader::invalid_type(n, what));
}

Err text(const Node& n, std::string& out) {
    if (n.kind != K::String) return json_reader::invalid_type(n, "a string");
    out = n.s;
    return std::nullopt;
}

Err opt_text(const Node& n, std::optional<std::string>& out) {
    if (n.kind == K::Null) return out.reset(), std::nullopt;
    std::string s;
    if (auto e = text(n, s)) return e;
    out = std::move(s);
    return std::nullopt;
}

// A whole number is accepted as Uint or as Int: 5 passes in both kinds, -5 gets an error that
// shows the value, and a float fails as the wrong kind. Null leaves the member unset.
Err opt_u64(const Node& n, std::optional<std::uint64_t>& out) {
    if (n.kind == K::Null) return std::nullopt;
    if (n.kind == K::Uint) return out = n.u, std::nullopt;
    if (n.kind == K::Int && n.i >= 0) return out = static_cast<std::uint64_t>(n.i), std::nullopt;
    if (n.kind == K::Int) return fmt::format("invalid value: integer `{}`, expected u64", n.i);
    return json_reader::invalid_type(n, "u64");
}

// The row order is also the element order of the array form, so a row put in the middle shifts the
// meaning of the elements after it.
const Field<FileAttachment> kFileFields[] = {
    {"name", [](const Node& n, FileAttachment& r) { return opt_text(n, r.name); }},
    {"path", [](const Node& n, FileAttachment& r) { return opt_text(n, r.path); }},
    {"hash", [](const Node& n, FileAttachment& r) { return opt_text(n, r.hash); }},
    {"extension", [](const Node& n, FileAttachment& r) { return opt_text(n, r.extension); }},
    {"size", [](const Node& n, FileAttachment& r) { return opt_u64(n, r.size); }},
};

std::expected<FileAttachment, std::string> read_file(const Node& n) {
    return read_record<FileAttachment>(n, kFileFields, "struct FileAttachment");
}

// Absent and null differ here. A missing user, service or attachments keeps its empty default, but
// an explicit null for one of them is an error, as their readers take no null.
const Field<Post> kPostFields[] = {
    {"id", [](const Node& n, Post& r) { return text(n, r.id); }, true},
    {"user", [](const Node& n, Post& r) { return text(n, r.user); }},
    {"service", [](const Node& n, Post& r) { return text(n, r.service); }},
    {"title", [](const Node& n, Post& r) { return opt_text(n, r.title); }},
    {"content", [](const Node& n, Post& r) { return opt_text(n, r.content); }},
    {"published", [](const Node& n, Post& r) { return opt_text(n, r.published); }},
    {"added", [](const Node& n, Post& r) { return opt_text(n, r.added); }},
    {"edited", [](const Node& n, Post& r) { return opt_text(n, r.edited); }},
    {"file",
     [](const Node& n, Post& r) -> Err {
         if (n.kind == K::Null) return std::nullopt;
         // No file row is required, so {} still gives a FileAttachment, with nothing set in it.
         auto f = read_file(n);
         if (!f) return f.error();
         r.file = std::move(*f);
         return std::nullopt;
     }},
    {"attachments",
     [](const Node& n, Post& r) -> Err {
         if (n.kind != K::Array) return json_reader::invalid_type(n, "a sequence");
         for (auto& e : n.array) {
             // One bad attachment fails its post, and through read_posts the whole reply.
             auto f = read_file(e);
             if (!f) return f.error();
             r.attachments.push_back(std::move(*f));
         }
         return std::nullopt;
     }},
    {"embed",
     [](const Node& n, Post& r) -> Err {
         // Kept as a generic JSON value of whatever shape, so this row can't fail.
         if (n.kind != K::Null) r.embed = json_reader::to_value(n);
         return std::nullopt;
     }},
    {"tags",
     [](const Node& n, Post& r) -> Err {
         r.tags = read_post_tags(n);
         return std::nullopt;
     }},
    {"shared_file",
     [](const Node& n, Post& r) -> Err {
         if (n.kind == K::Null) return std::nullopt;
         if (n.kind != K::Bool) return json_reader::invalid_type(n, "a boolean");
         r.shared_file = n.b;
         return std::nullopt;
     }},
    {"substring", [](const Node& n, Post& r) { return opt_text(n, r.substring); }},
    {"captions",
     [](const Node& n, Post& r) -> Err {
         if (n.kind != K::Null) r.captions = json_reader::to_value(n);
         return std::nullopt;
     }},
};

// Keeps the reply's order. An error in a later post discards those already read.
std::expected<std::vector<Post>, std::string> read_posts(const Node& n) {
    if (n.kind != K::Array) return std::unexpected(json_reader::invalid_type(n, "a sequence"));
    std::vector<Post> out;
    out.reserve(n.array.size());
    for (auto& e : n.array) {
        auto p = read_record<Post>(e, kPostFields, "struct Post");
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

// Wraps the list so that the outer object gets the same duplicate and kind checks as the other
// records.
struct PostsList {
    std::vector<Post> posts;
};

// The row is not required, so {} means no posts, whereas "posts": null fails as not a sequence.
const Field<PostsList> kListFields[] = {
    {"posts",
     [](const Node& n, PostsList& r) -> Err {
         auto p = read_posts(n);
         if (!p) return p.error();
         r.posts = std::move(*p);
         return std::nullopt;
     }},
};

}  // namespace

std::expected<std::vector<Post>, std::string> read_post_array(std::string_view body) {
    auto n = json_reader::parse(body);
    if (!n) return std::unexpected(n.error());
    return read_posts(*n);
}

// The outer record may take the array form too, in which case its single element is the list of
// posts.
std::expected<std::vector<Post>, std::string> read_posts_list(std::string_view body) {
    auto n = json_reader::parse(body);
    if (!n) return std::unexpected(n.error());
    auto r = read_record<PostsList>(*n, kListFields, "struct PostsListResponse");
    if (!r) return std::unexpected(r.error());
    return std::move(r->posts);
}

// Anything but an array gives an empty list. Order and repeated tags are kept.
std::vector<std::string> read_post_tags(const Node& value) {
    std::vector<std::string> out;
    if (value.kind != K::Array) return out;
    for (auto& e : value.array) {
        const std::string* t = nullptr;
        if (e.kind == K::String) {
            t = &e.s;
        } else if (e.kind == K::Object) {
            // The first of the three keys that is present decides, even when its value is
            // unusable: {"name": null, "tag": "cat"} yields no tag.
            const Node* found = nullptr;
            for (const char* key : {"name", "tag", "tag_name"}) {
                for (auto& [k, v] : e.object)
                    if (k == key) {
                        found = &v;
                        break;
                    }
                if (found) break;
            }
            if (found && found->kind == K::String) t = &found->s;
        }
        if (!t) continue;
        // Trimming comes before the empty check, so a tag of blanks is dropped and " Cat " becomes
        // "cat".
        auto tag = lower_unicode(trim_unicode(*t));
        if (!tag.empty()) out.push_back(std::move(tag));
    }
    return out;
}

}  // namespace gf::client::kemono
