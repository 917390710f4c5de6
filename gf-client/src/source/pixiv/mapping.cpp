/*
 * Turns one illustration into one item per usable image. The URLs are gathered first; tags and
 * meta are then built once and copied into each item, so the items of one work differ only in id,
 * URL and extension. A work with too few bookmarks or without a URL yields nothing.
 */
#include "gf/client/source/pixiv_mapping.hpp"

#include "source/deviantart/oauth_mapping.hpp"

#include "gf/client/text.hpp"

#include <fmt/format.h>

namespace gf::client::pixiv {

namespace json = boost::json;

namespace {

// The app API writes "" where it has no URL, so an empty text counts as absent.
const std::string* url_of(const std::optional<std::string>& u) { return u && !u->empty() ? &*u : nullptr; }

// The pointers lead into il and hold only while it lives unchanged. Once a work has pages, they
// alone count, even if none of them has an original.
std::vector<const std::string*> image_urls(const Illust& il) {
    std::vector<const std::string*> urls;
    if (!il.meta_pages.empty()) {
        // Pages without an original are skipped; the reduced image is no stand-in for them.
        for (const MetaPage& p : il.meta_pages)
            if (auto* u = url_of(p.image_urls.original)) urls.push_back(u);
        return urls;
    }
    const std::string* single = il.meta_single_page ? url_of(il.meta_single_page->original_image_url) : nullptr;
    if (!single) single = url_of(il.image_urls.large);
    if (single) urls.push_back(single);
    return urls;
}

}  // namespace

std::vector<SourceItem> illust_to_items(const Illust& il, std::optional<std::uint32_t> minfav) {
    std::vector<SourceItem> items;
    // The limit itself passes: with minfav 100, a work with 99 bookmarks is dropped and one with
    // 100 is kept.
    if (minfav && il.total_bookmarks < *minfav) return items;
    auto urls = image_urls(il);
    if (urls.empty()) return items;

    // A tag and its translation both go in, and the set folds those that normalise to the same
    // text.
    std::set<std::string> tags;
    for (const Tag& t : il.tags) {
        std::string name = oauth::normalize_tag(t.name);
        if (!name.empty()) tags.insert(std::move(name));
        if (t.translated_name) {
            std::string tr = oauth::normalize_tag(*t.translated_name);
            if (!tr.empty()) tags.insert(std::move(tr));
        }
    }
    tags.merge(text_words(il.title));

    // Inserted in ascending key order, the order meta objects are written in.
    json::object meta;
    meta["creator"] = il.user.id;
    meta["creator_name"] = il.user.name;
    meta["illust_id"] = il.id;
    meta["illust_type"] = il.type;
    meta["page_count"] = il.page_count;
    meta["referer"] = fmt::format("{}/artworks/{}", kWebOrigin, il.id);
    meta["service"] = "pixiv";
    meta["title"] = il.title;
    meta["total_bookmarks"] = il.total_bookmarks;

    items.reserve(urls.size());
    for (std::size_t n = 0; n < urls.size(); ++n) {
        std::string ext = oauth::image_ext(*urls[n]);
        // n counts the gathered URLs. Of three pages, a second without an original leaves ids 0
        // and 1, but a second whose extension is empty leaves 0 and 2.
        if (ext.empty()) continue;
        SourceItem item;
        item.id = fmt::format("pixiv:{}:{}", il.id, n);
        item.image_url = *urls[n];
        item.ext = std::move(ext);
        item.meta = meta;
        item.tags = tags;
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace gf::client::pixiv
