/*
 * Runs one page of a search: it picks the endpoint, fetches the body, parses it into posts and
 * flattens their image files into items. A creator query goes to that creator's listing, whose
 * reply is a bare array; any other goes to the general listing, which wraps its posts in an
 * object. The count, keys and last-page flag come from the posts as received, before files are
 * filtered, so a page can hold no items and still not be the last.
 */
#include "gf/client/source/kemono.hpp"
#include "gf/client/text.hpp"

#include "api.hpp"
#include "image_hosts.hpp"
#include "post_tags.hpp"
#include "records.hpp"

#include <fmt/format.h>

#include <array>

namespace gf::client {

namespace {

constexpr std::uint64_t kPageSize = 50;

// The match is exact and case-sensitive, and a missing extension counts as no image.
bool image_extension(const std::optional<std::string>& ext) {
    static constexpr std::array<std::string_view, 7> ok = {"jpg", "png", "gif", "bmp", "jpeg", "webp", "avif"};
    return ext && std::find(ok.begin(), ok.end(), *ext) != ok.end();
}

// An absent text becomes a JSON null, so its key is present in meta either way.
boost::json::value opt_json(const std::optional<std::string>& s) {
    if (!s) return nullptr;
    return boost::json::string(*s);
}

SourceItem post_to_item(const std::string& origin, const kemono::Post& p, const std::string& path,
                        const std::optional<std::string>& name, std::size_t index, const std::set<std::string>& tags,
                        const std::string& page_url) {
    SourceItem it;
    // index is the file's place in the post, not among the items kept, so skipping one file does
    // not renumber the others.
    it.id = fmt::format("kemono:{}:{}:{}:{}", p.service, p.user, p.id, index);
    it.ext = extension_from_url(path).value_or("");
    // An absolute URL passes unchanged, while "/a.jpg" and "a.jpg" both end up as origin plus
    // "/a.jpg".
    if (path.starts_with("http://") || path.starts_with("https://"))
        it.image_url = path;
    else if (path.starts_with("/"))
        it.image_url = origin + path;
    else
        it.image_url = origin + "/" + path;
    // Inserted in byte order of the key, the order the object is written in.
    it.meta["creator"] = p.user;
    it.meta["filename"] = opt_json(name);
    it.meta["post_id"] = p.id;
    it.meta["published"] = opt_json(p.published);
    it.meta["referer"] = page_url;
    it.meta["service"] = p.service;
    it.meta["source_path"] = path;
    it.meta["title"] = opt_json(p.title);
    it.tags = tags;
    return it;
}

}  // namespace

asio::awaitable<Result<SearchPage>> KemonoSource::search(SearchQuery query, std::uint64_t page) {
    // The coroutine holds its own reference, and nothing after the await touches this object.
    auto inner = inner_;
    // Pages count from 0, so page 2 asks for offset 100.
    kemono::QueryPairs pairs{{"o", std::to_string(page * kPageSize)}};
    if (query.text) pairs.emplace_back("q", *query.text);
    if (query.tag) pairs.emplace_back("tag", *query.tag);

    std::string url;
    bool bare_array = false;
    if (query.creator) {
        const auto& c = *query.creator;
        if (c.service.empty())
            co_return std::unexpected(ClientError::transport(fmt::format(
                "kemono creator scope needs a service: use `creator:<service>:{}` (e.g. creator:fanbox:{})", c.id, c.id)));
        url = kemono::api_url(inner->config,
                              fmt::format("/v1/{}/user/{}/posts", percent_encode(c.service), percent_encode(c.id)));
        // Must agree with the URL chosen above, as it selects the parser for the reply.
        bare_array = true;
    } else {
        url = kemono::api_url(inner->config, "/v1/posts");
    }
    auto body = co_await kemono::api_get_text(inner, url, std::move(pairs));
    if (!body) co_return std::unexpected(body.error());
    auto posts = bare_array ? kemono::read_post_array(*body) : kemono::read_posts_list(*body);
    if (!posts) co_return std::unexpected(body_parse_error(url, *body, posts.error()));

    const std::string origin = kemono::image_origin(inner->config);
    SearchPage out;
    out.raw_count = posts->size();
    for (const auto& p : *posts) out.raw_keys.push_back(p.service + ":" + p.user + ":" + p.id);
    // A listing that ends on a full page of 50 takes one more request to show its end.
    out.is_last = posts->size() < kPageSize;
    for (const auto& p : *posts) {
        auto tags = kemono::post_tag_set(p);
        auto page_url = fmt::format("{}/{}/user/{}/post/{}", origin, p.service, p.user, p.id);
        // Fresh for each post, so a file shared by two posts gives an item in both.
        std::set<std::string> seen;
        auto consider = [&](const kemono::FileAttachment& f, std::size_t index) {
            if (!f.path || !image_extension(extension_from_url(*f.path))) return;
            // Paths are compared in normalised form, but the item keeps the path as received. The
            // first one wins, so the post's main file beats an attachment with the same path.
            if (!seen.insert(kemono::normalise_image_path(*f.path)).second) return;
            out.items.push_back(post_to_item(origin, p, *f.path, f.name, index, tags, page_url));
        };
        if (p.file) consider(*p.file, 0);
        // Attachments start at 1 even when the post has no main file, since 0 is kept for it.
        for (std::size_t k = 0; k < p.attachments.size(); ++k) consider(p.attachments[k], k + 1);
    }
    co_return out;
}

}  // namespace gf::client
